// Writes the licence notices of what the page bundle ships (its third-party.json, made by
// bundled-packages.mjs) into one text file: each package's name, version, licence and source, then its
// licence files in full. Stops when a shipped package carries no licence file, so that nothing is
// shipped without its notice.
//   node packaging/third-party-notices.mjs DIST/third-party.json OUT_FILE
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const modules = join(root, 'node_modules');

// Data a package ships besides its code, copied into the bundle with licences of their own, and
// works compiled into a package's files.
const extraFiles = {
  'pdfjs-dist': ['cmaps/LICENSE', 'standard_fonts/LICENSE_FOXIT', 'standard_fonts/LICENSE_LIBERATION'],
};
const compiledIn = {
  'zxing-wasm': 'zxing-cpp (https://github.com/zxing-cpp/zxing-cpp), Apache-2.0, compiled into zxing_reader.wasm; '
    + 'the Apache License 2.0 text is given under pdfjs-dist.',
};

const [listFile, outFile] = process.argv.slice(2);
if (!listFile || !outFile) {
  console.error('usage: third-party-notices.mjs THIRD_PARTY_JSON OUT_FILE');
  process.exit(2);
}
const shipped = JSON.parse(readFileSync(listFile, 'utf8'));
const rule = '-'.repeat(78);
const parts = [
  'Tessavo发票打印助手 — third-party notices',
  '',
  'The program\'s page bundle ships the following packages. Each is listed with its licence text.',
  'The host\'s libraries (Qt, libcurl, OpenSSL, qpdf, libpng, libzip, pugixml) are not shipped: they come',
  'with their own Debian packages and their copyright files.',
];
const missing = [];
for (const { name, version } of shipped) {
  const folder = join(modules, name);
  const meta = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
  const repository = typeof meta.repository === 'object' ? meta.repository.url : meta.repository;
  const licenceFiles = readdirSync(folder).filter((f) => /^(licen[cs]e|copying|notice)(\.|$)/i.test(f)).sort();
  for (const extra of extraFiles[name] || []) if (existsSync(join(folder, extra))) licenceFiles.push(extra);
  if (licenceFiles.length === 0) missing.push(name);
  parts.push('', rule, `${name} ${version}`, `License: ${meta.license || 'see below'}`,
    `Source: ${meta.homepage || repository || `https://www.npmjs.com/package/${name}`}`);
  if (compiledIn[name]) parts.push(`Includes: ${compiledIn[name]}`);
  for (const file of licenceFiles) {
    parts.push('', `== ${name}/${file}`, '', readFileSync(join(folder, file), 'utf8').trimEnd());
  }
}
if (missing.length > 0) {
  console.error(`no licence file in: ${missing.join(', ')}`);
  process.exit(1);
}
writeFileSync(outFile, `${parts.join('\n')}\n`);
