'use strict';
// The retirement script's contract, played over stand-ins in $MIRVAL_FAKE_TOOL_DIR:
// "registry.json" (key path → its values) and the shortcuts "Desktop/MIRVAL Launcher.lnk"
// and "Programs/MIRVAL Launcher.lnk" (each a JSON object with its "target"). The action and
// values arrive only through the MIRVAL_* variables, as in the real script.
const fs = require('fs');
const path = require('path');

const dir = process.env.MIRVAL_FAKE_TOOL_DIR;
const registryFile = path.join(dir, 'registry.json');
const registry = fs.existsSync(registryFile) ? JSON.parse(fs.readFileSync(registryFile, 'utf8')) : {};
const ownKey = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MIRVAL.KorundLauncher';
const oldKey = process.env.MIRVAL_LEGACY_KEY;
const old = registry[oldKey];

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

const action = process.env.MIRVAL_RETIRE_ACTION;
if (action === 'discover') {
  const own = registry[ownKey];
  if (own && own.InstallLocation && old && old.DisplayVersion === '1.5.5' && old.UninstallString) {
    process.stdout.write(`${own.InstallLocation}\n${old.UninstallString}\n`);
  }
  process.exit(0);
}
if (action !== 'finish') fail('Unknown retirement action');
// A test makes the finish fail here, with everything else in place.
if (fs.existsSync(path.join(dir, 'finish.fail'))) fail('Scripted failure');
if (!old) process.exit(0);
if (old.DisplayVersion !== '1.5.5' || old.UninstallString !== process.env.MIRVAL_LEGACY_VALUE) {
  fail('Electron registration changed');
}
const exe = process.env.MIRVAL_LEGACY_EXE;
if (fs.existsSync(exe)) fail('Electron executable still present');
for (const folder of ['Desktop', 'Programs']) {
  const link = path.join(dir, folder, 'MIRVAL Launcher.lnk');
  let stat;
  try {
    stat = fs.lstatSync(link);
  } catch (error) {
    continue;
  }
  if (stat.isSymbolicLink()) continue;
  const target = JSON.parse(fs.readFileSync(link, 'utf8')).target;
  if (target && path.resolve(target).toLowerCase() === path.resolve(exe).toLowerCase()) fs.unlinkSync(link);
}
delete registry[oldKey];
fs.writeFileSync(registryFile, JSON.stringify(registry, null, 2));
process.exit(0);
