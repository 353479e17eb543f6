'use strict';
// The bridge script's own rules, run by `node --test`: options, the bundle it builds, the
// limits, the receiver's reply and the runtime's lifetime as the Electron stand-in records it.
const assert = require('node:assert');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const bridgePath = process.env.MIRVAL_BRIDGE_JS || path.join(__dirname, '../../../../src/core/migration/bridge/bridge.js');
const shimDir = process.env.MIRVAL_ELECTRON_SHIM || path.join(__dirname, '../../../support/electron_shim');
const bridge = require(bridgePath);

const NONCE = 'ab'.repeat(32);

// Every folder a test makes goes when the run ends, whatever its verdict, so that repeated
// runs leave nothing behind.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-test-'));
  made.push(dir);
  return dir;
}

test('options: one of each, defaults, and the checks', () => {
  const dir = tempDir();
  const launcher = path.join(dir, 'brightgate.exe');
  fs.writeFileSync(launcher, '');
  const profile = path.join(dir, 'profile');
  fs.mkdirSync(profile);
  const defaults = { userData: () => profile, platform: 'win32' };
  const full = [`--korund-launcher=${launcher}`, `--legacy-profile=${profile}`, '--legacy-origin=/x/index.html',
    `--migration-nonce=${NONCE}`];
  const parsed = bridge.parseOptions(['electron', ...full], defaults);
  assert.deepStrictEqual(parsed, { launcher: fs.realpathSync(launcher), profile: fs.realpathSync(profile),
    origin: '/x/index.html', nonce: NONCE, exportToKorund: false });

  const defaulted = bridge.parseOptions([`--korund-launcher=${launcher}`], defaults);
  assert.strictEqual(defaulted.profile, fs.realpathSync(profile));
  assert.strictEqual(defaulted.origin, path.resolve(path.dirname(bridgePath), '../src/index.html'));
  assert.match(defaulted.nonce, /^[0-9a-f]{64}$/);

  const refused = [
    [],                                                    // no launcher
    [...full, `--korund-launcher=${launcher}`],            // two launchers
    [`--korund-launcher=${path.join(dir, 'missing.exe')}`],
    [`--korund-launcher=${launcher}`, `--legacy-profile=${path.join(dir, 'none')}`],
    [`--korund-launcher=${launcher}`, '--legacy-origin=relative/index.html'],
    [`--korund-launcher=${launcher}`, `--migration-nonce=${NONCE.toUpperCase()}`],
    [`--korund-launcher=${launcher}`, `--migration-nonce=${NONCE.slice(1)}`],
    [`--korund-launcher=${launcher}`, `--migration-nonce=${NONCE}`, `--migration-nonce=${NONCE}`],
  ];
  for (const argv of refused) {
    assert.throws(() => bridge.parseOptions(argv, defaults), (error) => error.exitCode === 11, argv.join(' '));
  }
  const plain = path.join(dir, 'brightgate');
  fs.writeFileSync(plain, '');
  assert.throws(() => bridge.parseOptions([`--korund-launcher=${plain}`], defaults), { exitCode: 11 });
  const upper = path.join(dir, 'BRIGHTGATE.EXE');
  fs.writeFileSync(upper, '');
  assert.strictEqual(bridge.parseOptions([`--korund-launcher=${upper}`], defaults).launcher, fs.realpathSync(upper));
  // Only a Windows runtime needs a Windows program name.
  assert.strictEqual(bridge.parseOptions([`--korund-launcher=${plain}`], { ...defaults, platform: 'linux' }).launcher,
    fs.realpathSync(plain));
});

const EMPTY_SNAPSHOT = {
  launcher_accounts: null, launcher_accounts_tabs: null, launcher_accounts_keybinds: null,
  launcher_accounts_shortcuts: null, default_server: null, accounts_form_collapsed: null,
};

test('buildBundle: defaults for absent keys', () => {
  const profile = '/Users/Игрок/AppData/Roaming/MIRVAL-Launcher';
  const bundle = bridge.buildBundle(EMPTY_SNAPSHOT, {}, profile, NONCE);
  assert.deepStrictEqual(bundle, {
    version: 1,
    appId: 'mirval-electron-launcher',
    nonce: NONCE,
    source: crypto.createHash('sha256').update(profile.toLowerCase(), 'utf8').digest('hex'),
    accounts: [],
    tabs: [{ id: 'main', name: 'Основной' }],
    keybinds: {},
    shortcuts: {},
    defaultServer: '2',
    settings: { gamePath: '/Users/Игрок/AppData/Roaming/game', checkOnStartup: true, autoDownload: false,
      accountsFormCollapsed: false },
  });
  assert.strictEqual(bridge.buildBundle({ ...EMPTY_SNAPSHOT, default_server: '' }, {}, profile, NONCE).defaultServer, '2');
});

test('buildBundle: accounts and lists reduced to their fields', () => {
  const snapshot = {
    launcher_accounts: JSON.stringify([
      { id: 7, login: 'A', password: 'p', server: '26', comment: 'c', favorite: true, tabId: 't', lastLaunch: 5 },
      { id: 'x', login: 'B', password: 'q', favorite: 'true', comment: '' },
    ]),
    launcher_accounts_tabs: JSON.stringify([{ id: 't', name: 'Twinks', color: 'red' }]),
    launcher_accounts_keybinds: '{"7":"Ctrl+1"}',
    launcher_accounts_shortcuts: '{"t":[7]}',
    default_server: '26',
    accounts_form_collapsed: 'true',
  };
  const bundle = bridge.buildBundle(snapshot, { gamePath: 'C:\\Game', checkOnStartup: false, autoDownload: true, x: 1 },
    '/p', NONCE);
  assert.deepStrictEqual(bundle.accounts, [
    { id: 7, login: 'A', password: 'p', server: '26', comment: 'c', favorite: true, tabId: 't' },
    { id: 'x', login: 'B', password: 'q', server: '', comment: '', favorite: false, tabId: 'main' },
  ]);
  assert.deepStrictEqual(bundle.tabs, [{ id: 't', name: 'Twinks' }]);
  assert.deepStrictEqual(bundle.keybinds, { 7: 'Ctrl+1' });
  assert.deepStrictEqual(bundle.shortcuts, { t: [7] });
  assert.deepStrictEqual(bundle.settings, { gamePath: 'C:\\Game', checkOnStartup: false, autoDownload: true,
    accountsFormCollapsed: true });
  assert.strictEqual(bridge.buildBundle({ ...snapshot, accounts_form_collapsed: 'TRUE' }, {}, '/p', NONCE)
    .settings.accountsFormCollapsed, false);
  assert.throws(() => bridge.buildBundle({ ...EMPTY_SNAPSHOT, launcher_accounts: '{}' }, {}, '/p', NONCE),
    /Invalid transfer/);
  assert.throws(() => bridge.buildBundle({ ...EMPTY_SNAPSHOT, launcher_accounts_tabs: '"main"' }, {}, '/p', NONCE),
    /Invalid transfer/);
  assert.throws(() => bridge.buildBundle({ ...EMPTY_SNAPSHOT, launcher_accounts: '[' }, {}, '/p', NONCE), SyntaxError);
});

test('limits: storage code units, old settings, serialised bundle', () => {
  const vm = require('node:vm');
  const evaluate = (storage) => vm.runInNewContext(bridge.SNAPSHOT, { window: { localStorage: {
    getItem: (key) => (key in storage ? storage[key] : null) } } });
  // Code units, not bytes: Cyrillic letters count one each.
  const atLimit = { launcher_accounts: 'я'.repeat(449_999), default_server: '2' };
  assert.strictEqual(evaluate(atLimit).launcher_accounts.length, 449_999);
  assert.throws(() => evaluate({ ...atLimit, accounts_form_collapsed: 'tr' }), /Transfer exceeds limit/);

  const profile = tempDir();
  assert.deepStrictEqual(bridge.readOldSettings(profile), {});
  const settings = `{"gamePath":"${'x'.repeat(900_000 - 15)}"}`;
  fs.writeFileSync(path.join(profile, 'settings.json'), settings);
  assert.strictEqual(settings.length, 900_000);
  assert.strictEqual(bridge.readOldSettings(profile).gamePath.length, 900_000 - 15);
  fs.writeFileSync(path.join(profile, 'settings.json'), `${settings} `);
  assert.throws(() => bridge.readOldSettings(profile), /Settings exceed limit/);

  const bundle = bridge.buildBundle(EMPTY_SNAPSHOT, {}, '/p', NONCE);
  const base = Buffer.byteLength(JSON.stringify(bundle));
  bundle.settings.gamePath += 'y'.repeat(900_000 - base);
  assert.strictEqual(bridge.serializeBundle(bundle).length, 900_000);
  bundle.settings.gamePath += 'y';
  assert.throws(() => bridge.serializeBundle(bundle), /Transfer exceeds limit/);
});

test('reply: version, nonce, pid and executable must all match', () => {
  const launcher = '/opt/Korund/Brightgate.exe';
  const good = { version: 1, nonce: NONCE, pid: 42, executable: '/opt/korund/brightgate.exe' };
  assert.ok(bridge.replyConfirms(JSON.stringify(good), NONCE, 42, launcher));
  for (const bad of [{ version: 2 }, { nonce: NONCE.toUpperCase() }, { pid: 43 }, { pid: '42' },
    { executable: '/opt/korund/other.exe' }, { executable: 7 }]) {
    assert.ok(!bridge.replyConfirms(JSON.stringify({ ...good, ...bad }), NONCE, 42, launcher), JSON.stringify(bad));
  }
  assert.ok(!bridge.replyConfirms('not json', NONCE, 42, launcher));
  assert.ok(!bridge.replyConfirms('null', NONCE, 42, launcher));
});

// A receiver stand-in: a Node script replying as told.
function fakeReceiver(dir, script) {
  const file = path.join(dir, 'receiver.js');
  fs.writeFileSync(file, script);
  return (launcher, args, options) => childProcess.spawn(process.execPath, [file, ...args], options);
}

test('hand-over: exit code, reply size and the receiver limit', async () => {
  const dir = tempDir();
  const launcher = path.join(dir, 'brightgate.exe');
  const reply = (extra) => `
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => {
      require('fs').writeFileSync(${JSON.stringify(path.join(dir, 'received'))}, Buffer.concat(chunks));
      ${extra}
    });`;
  const ack = `JSON.stringify({version:1,nonce:process.argv[2].split('=')[1],pid:process.pid,executable:${JSON.stringify(launcher)}})`;
  await bridge.handOver(launcher, NONCE, Buffer.from('bundle'), fakeReceiver(dir, reply(`process.stdout.write(${ack});`)));
  assert.strictEqual(fs.readFileSync(path.join(dir, 'received'), 'utf8'), 'bundle');

  const refused = [
    reply(`process.stdout.write(${ack}); process.exitCode = 1;`),
    // 2,049 bytes in all: the reply padded with blanks that JSON would accept
    reply(`const text = ${ack}; process.stdout.write(text + ' '.repeat(2049 - text.length));`),
    reply(`process.stdout.write(JSON.stringify({version:1,nonce:'${NONCE}',pid:1,executable:${JSON.stringify(launcher)}}));`),
  ];
  for (const script of refused) {
    await assert.rejects(bridge.handOver(launcher, NONCE, Buffer.from('b'), fakeReceiver(dir, script)),
      /Korund did not confirm transfer/);
  }
  // 2,048 bytes are still read.
  const padded = reply(`const text = ${ack}; process.stdout.write(text + ' '.repeat(2048 - text.length));`);
  await bridge.handOver(launcher, NONCE, Buffer.from('b'), fakeReceiver(dir, padded));
  // A receiver that never answers is killed when the limit runs out.
  const silent = reply('setInterval(() => {}, 1000);');
  await assert.rejects(bridge.handOver(launcher, NONCE, Buffer.from('b'), fakeReceiver(dir, silent), 200),
    /Korund did not confirm transfer/);
  await assert.rejects(bridge.handOver(path.join(dir, 'missing.exe'), NONCE, Buffer.from('b')),
    /Korund transfer failed/);
});

// Runs the bridge in the Electron stand-in; its exit code and the calls it recorded.
function runBridge(args, env = {}) {
  const state = tempDir();
  const app = tempDir();
  fs.copyFileSync(bridgePath, path.join(app, 'bridge.js'));
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"mirval-launcher","version":"1.0.0","main":"main.js"}');
  fs.writeFileSync(path.join(app, 'main.js'), "require('./bridge').runFromCli();");
  const result = childProcess.spawnSync(process.execPath,
    ['-r', path.join(shimDir, 'preload.js'), path.join(app, 'main.js'), ...args],
    { env: { ...process.env, MIRVAL_ELECTRON_SHIM_STATE: state, ...env }, encoding: 'utf8' });
  const log = path.join(state, 'calls.jsonl');
  const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  return { code: result.status, calls, state };
}

function legacyProfile(storage) {
  const profile = tempDir();
  fs.mkdirSync(path.join(profile, 'Local Storage'));
  fs.writeFileSync(path.join(profile, 'Local Storage', 'storage.json'), JSON.stringify(storage));
  return profile;
}

test('lifetime: a bad option is 11, a held lock 12, a hung runtime 13', () => {
  assert.strictEqual(runBridge([]).code, 11);
  const dir = tempDir();
  const launcher = path.join(dir, 'brightgate');
  fs.writeFileSync(launcher, '');
  const profile = legacyProfile({});
  const args = [`--korund-launcher=${launcher}`, `--legacy-profile=${profile}`, `--migration-nonce=${NONCE}`];
  const held = tempDir();
  fs.writeFileSync(path.join(held, 'instance.lock'), '');
  const locked = childProcess.spawnSync(process.execPath, ['-r', path.join(shimDir, 'preload.js'), '-e',
    `require(${JSON.stringify(bridgePath)}).runFromCli()`, '--', ...args],
  { env: { ...process.env, MIRVAL_ELECTRON_SHIM_STATE: held } });
  assert.strictEqual(locked.status, 12);
  // The lifetime timer is the runtime's own; shortened here through a copy of the script.
  const hung = tempDir();
  const copy = path.join(hung, 'bridge.js');
  fs.writeFileSync(copy, fs.readFileSync(bridgePath, 'utf8').replace('const LIFETIME_MS = 55000;', 'const LIFETIME_MS = 300;'));
  const result = childProcess.spawnSync(process.execPath, ['-r', path.join(shimDir, 'preload.js'), '-e',
    `require(${JSON.stringify(copy)}).runFromCli()`, '--', ...args],
  { env: { ...process.env, MIRVAL_ELECTRON_SHIM_STATE: hung, MIRVAL_ELECTRON_SHIM_MODE: 'hang' } });
  assert.strictEqual(result.status, 13);
  assert.ok(fs.readFileSync(bridgePath, 'utf8').includes('const LIFETIME_MS = 55000;'));
});

test('storage over the limit ends with 11 before any receiver starts; the lock-down as recorded', () => {
  const dir = tempDir();
  const launcher = path.join(dir, 'brightgate');
  const started = path.join(dir, 'started');
  fs.writeFileSync(launcher, `#!/bin/sh\ntouch ${JSON.stringify(started)}\nexit 1\n`, { mode: 0o755 });
  const args = (profile) => [`--korund-launcher=${launcher}`, `--legacy-profile=${profile}`,
    '--legacy-origin=/install/resources/app.asar/src/index.html', `--migration-nonce=${NONCE}`];

  const big = runBridge(args(legacyProfile({ launcher_accounts: `[${' '.repeat(449_998)}]`, default_server: '26' })));
  assert.strictEqual(big.code, 11);
  assert.ok(!fs.existsSync(started));

  const run = runBridge(args(legacyProfile({ launcher_accounts: '[]' })));
  assert.strictEqual(run.code, 11);  // the stand-in receiver refuses
  assert.ok(fs.existsSync(started));
  const find = (name) => run.calls.find((c) => c.call === name);
  assert.deepStrictEqual(find('BrowserWindow').options,
    { show: false, webPreferences: { contextIsolation: true, nodeIntegration: false, sandbox: true, devTools: false } });
  assert.strictEqual(find('BrowserWindow.loadURL').url, 'file:///install/resources/app.asar/src/index.html');
  assert.deepStrictEqual(find('webContents.setWindowOpenHandler').answer, { action: 'deny' });
  assert.deepStrictEqual(find('lockdown'), {
    call: 'lockdown',
    permission: false,
    https: { cancel: true },
    file: { cancel: false },
    fileBody: {
      mimeType: 'text/html',
      headers: { 'content-type': 'text/html', 'content-security-policy': "default-src 'none'; script-src 'none'" },
      data: '<!doctype html><meta charset="utf-8">',
    },
  });
  assert.deepStrictEqual(run.calls.at(-1), { call: 'app.exit', code: 11 });

  // Runtimes whose file interception answers through a callback or a promise get as far.
  for (const mode of ['protocol-callback', 'protocol-promise']) {
    const older = runBridge(args(legacyProfile({ launcher_accounts: '[]' })), { MIRVAL_ELECTRON_SHIM_MODE: mode });
    assert.strictEqual(older.code, 11, mode);
    assert.ok(older.calls.some((c) => c.call === 'webContents.executeJavaScript'), mode);
  }
});
