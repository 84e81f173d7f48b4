// The npm packages whose code or files end up in the page bundle, read from the bundle's own module
// graph (the page and its workers), so that the installed program's licence notices name exactly
// what it ships. Written beside the page as third-party.json: [{ name, version }] by name.
import { readFileSync } from 'node:fs';
import { isAbsolute, join, resolve } from 'node:path';

// The package a module path belongs to: the part after the last node_modules/ (scoped names whole).
export function packageOfModule(id) {
  const clean = id.replace(/\\/g, '/').replace(/^\0/, '').split('?')[0];
  const at = clean.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const parts = clean.slice(at + '/node_modules/'.length).split('/');
  const name = parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
  return { name, root: clean.slice(0, at + '/node_modules/'.length) + name };
}

export function bundledPackages() {
  // Shared by the page's build and its workers' builds, which end before the page's is written.
  const found = new Map();
  let root = process.cwd();
  const note = (id) => {
    // Assets name their source relative to the page's root.
    const owner = packageOfModule(isAbsolute(id) || id.startsWith('\0') ? id : resolve(root, id));
    if (owner && !found.has(owner.name)) found.set(owner.name, owner.root);
  };
  const collect = {
    name: 'tq-bundled-packages',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_, bundle) {
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk') Object.keys(item.modules).forEach(note);
        else (item.originalFileNames || []).forEach(note);
      }
    },
  };
  const write = {
    ...collect,
    generateBundle(options, bundle) {
      collect.generateBundle(options, bundle);
      const list = [...found].sort(([a], [b]) => a.localeCompare(b)).map(([name, folder]) => {
        const { version } = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
        return { name, version };
      });
      this.emitFile({ type: 'asset', fileName: 'third-party.json', source: `${JSON.stringify(list, null, 2)}\n` });
    },
  };
  return { worker: collect, page: write };
}
