// Compares the names the package exports at run time with the names its types declare, both ways
// and through each door: require() from a CommonJS file, import from an ES module. A name the
// types lack fails a TypeScript user's build; a name they declare that is not there at run time
// (a default export a CommonJS require does not have) fails in the field.
//   node types_exports.js TYPESCRIPT_DIR   (in a directory where korvanix-update is installed)
'use strict';
const path = require('path');
const fs = require('fs');
const ts = require(path.join(process.argv[2], 'node_modules', 'typescript'));

const doors = {
  'door.cts': 'import k = require("korvanix-update");\n',
  'door.mts': 'import * as k from "korvanix-update";\n',
};
for (const [file, text] of Object.entries(doors)) fs.writeFileSync(file, text);
const program = ts.createProgram(Object.keys(doors), {
  module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
  target: ts.ScriptTarget.ES2022, strict: true, noEmit: true, types: ['node'],
});
const checker = program.getTypeChecker();
const declared = (file) => {
  const source = program.getSourceFile(file);
  const statement = source.statements[0];
  const specifier = ts.isImportEqualsDeclaration(statement)
    ? statement.moduleReference.expression : statement.moduleSpecifier;
  const module = checker.getSymbolAtLocation(specifier);
  if (!module) throw new Error(`${file}: the package's types were not found`);
  // Values only, through any alias (`export default x` is one): the interfaces and type aliases
  // have no run-time name.
  const names = checker.getExportsOfModule(module).filter((s) => {
    const target = (s.flags & ts.SymbolFlags.Alias) !== 0 ? checker.getAliasedSymbol(s) : s;
    return (target.flags & ts.SymbolFlags.Value) !== 0;
  }).map((s) => s.name);
  // An ES module importing types of the CommonJS format gets module.exports as its default, as
  // Node gives it.
  const types = module.declarations[0].getSourceFile();
  if (file.endsWith('.mts') && types.impliedNodeFormat === ts.ModuleKind.CommonJS) names.push('default');
  return names.sort();
};

(async () => {
  const found = {
    'door.cts': Object.keys(require('korvanix-update')).sort(),
    'door.mts': Object.keys(await import('korvanix-update')).sort(),
  };
  let failed = false;
  for (const file of Object.keys(doors)) {
    const types = declared(file);
    const runtime = found[file];
    const missing = runtime.filter((n) => !types.includes(n));
    const extra = types.filter((n) => !runtime.includes(n));
    const door = file.endsWith('.cts') ? 'require()' : 'import';
    if (missing.length) console.log(`FAIL: through ${door}, no type for: ${missing.join(', ')}`);
    if (extra.length) console.log(`FAIL: through ${door}, typed but not there: ${extra.join(', ')}`);
    failed = failed || missing.length > 0 || extra.length > 0;
    if (!missing.length && !extra.length) console.log(`through ${door}: ${runtime.length} names, each typed`);
  }
  process.exit(failed ? 1 : 0);
})();
