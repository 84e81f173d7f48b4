// The page's own modules import one another without a circle: a circle makes the order in which
// modules run depend on which one is loaded first, and hides which subsystem stands on which.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../frontend/src');

function modules(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return modules(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// Every relative module a file imports, statically or dynamically (query suffixes such as
// "?worker&url" dropped; stylesheets left out).
const IMPORT = /(?:\bimport\s*(?:[\w*{}\s,$]+\s*from\s*)?|\bexport\s*[\w*{}\s,$]+\s*from\s*|\bimport\s*\(\s*)(['"])(\.{1,2}\/[^'"?]+)(?:\?[^'"]*)?\1/g;
function importGraph(files) {
  const graph = new Map();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    const targets = [...text.matchAll(IMPORT)].map((m) => resolve(dirname(file), m[2])).filter((path) => path.endsWith('.js'));
    graph.set(file, targets);
  }
  return graph;
}

// The first circle found, as the files in order, or null.
function findCircle(graph) {
  const state = new Map(); // 1 on the path, 2 done
  const path = [];
  const visit = (file) => {
    state.set(file, 1);
    path.push(file);
    for (const next of graph.get(file) || []) {
      if (state.get(next) === 1) return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(file, 2);
    return null;
  };
  for (const file of graph.keys()) {
    if (!state.has(file)) {
      const found = visit(file);
      if (found) return found;
    }
  }
  return null;
}

describe('the page\'s import graph', () => {
  const files = modules(SRC);
  const graph = importGraph(files);
  const name = (file) => relative(SRC, file);

  test('every relative import names a module of the page', () => {
    const known = new Set(files);
    const broken = [...graph].flatMap(([file, targets]) => targets.filter((t) => !known.has(t)).map((t) => `${name(file)} → ${name(t)}`));
    expect(broken).toEqual([]);
  });

  test('has no circle', () => {
    expect((findCircle(graph) || []).map(name)).toEqual([]);
  });

  // The page's floors: each folder imports only the folders below it. workspace and bridge are the
  // ground, start (the composition root) the top, and nothing imports start.
  const MAY_IMPORT = {
    workspace: [],
    bridge: [],
    account: ['workspace', 'bridge'],
    import: ['workspace', 'bridge'],
    queue: ['workspace'],
    output: ['workspace', 'bridge', 'import', 'queue'],
    start: ['workspace', 'bridge', 'account', 'import', 'queue', 'output'],
  };
  const folder = (file) => name(file).split('/')[0];

  test('no import runs up a floor', () => {
    const upward = [...graph].flatMap(([file, targets]) => targets
      .filter((target) => folder(target) !== folder(file) && !(MAY_IMPORT[folder(file)] ?? []).includes(folder(target)))
      .map((target) => `${name(file)} → ${name(target)}`));
    expect(upward).toEqual([]);
    expect(Object.keys(MAY_IMPORT).sort()).toEqual([...new Set(files.map(folder))].sort());
  });

  test('a circle is found and named', () => {
    const a = join(SRC, 'a.js');
    const b = join(SRC, 'x/b.js');
    const c = join(SRC, 'c.js');
    expect(findCircle(new Map([[a, [b]], [b, [c]], [c, [b]]])).map(name)).toEqual(['x/b.js', 'c.js', 'x/b.js']);
    expect(findCircle(new Map([[a, [b, c]], [b, [c]], [c, []]]))).toBeNull();
  });
});
