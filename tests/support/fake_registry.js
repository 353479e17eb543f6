'use strict';
// "reg.exe" and "powershell.exe" answering from stand-ins in $MIRVAL_FAKE_TOOL_DIR:
// "registry.json" (key path in PowerShell's form "HKCU:\\..." → its values) and the
// shortcuts "Desktop/MIRVAL Launcher.lnk" and "Programs/MIRVAL Launcher.lnk" (each a JSON
// object with its "target"). Discovery: "reg.exe query <key> /v <name>" succeeds when the
// key has the value; PowerShell's discovery script prints the older key's "UninstallString".
// Retirement: the action and values arrive only through the MIRVAL_* variables, as in the
// real script. Arguments: the program's name, then its own arguments.
const fs = require('fs');
const path = require('path');

const dir = process.env.MIRVAL_FAKE_TOOL_DIR;
const registryFile = path.join(dir, 'registry.json');
const registry = fs.existsSync(registryFile) ? JSON.parse(fs.readFileSync(registryFile, 'utf8')) : {};
const ownKey = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MIRVAL.KorundLauncher';
const legacyKey = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3f7c2a91-8e04-5b6d-b2c1-9d0e4a6f1c27';

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

const [program, ...args] = process.argv.slice(2);
const action = process.env.MIRVAL_RETIRE_ACTION;
if (action === undefined) {
  if (program === 'reg.exe') {
    const key = String(args[1] || '').replace(/^HKCU\\/, 'HKCU:\\');
    const values = registry[key];
    if (args[0] !== 'query' || args[2] !== '/v' || !values || !(args[3] in values)) fail('ERROR: not found');
    process.stdout.write(`\r\n${args[1]}\r\n    ${args[3]}    REG_SZ    ${values[args[3]]}\r\n\r\n`);
    process.exit(0);
  }
  const old = registry[legacyKey];
  if (!old || !('UninstallString' in old)) fail('Property UninstallString does not exist');
  process.stdout.write(`${old.UninstallString}\r\n`);
  process.exit(0);
}

const oldKey = process.env.MIRVAL_LEGACY_KEY;
const old = registry[oldKey];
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
