'use strict';

// The migration bridge. The launcher copies the older installation's Electron runtime into
// a folder of its own and starts it with this script as the application, so none of the
// older launcher's code runs. The script opens the older launcher's browser storage the way
// its own page would, builds the migration bundle and hands it to the launcher's receiver
// mode on standard input. Only the exit code leaves this process:
//   0 handed over and acknowledged, 11 any failure, 12 the older launcher is running,
//   13 this process's own lifetime ran out.
// The runtime's Electron version is unknown, so only long-standing interfaces are used.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');

const EXIT_OK = 0;
const EXIT_FAILED = 11;
const EXIT_OLD_LAUNCHER_RUNNING = 12;
const EXIT_LIFETIME = 13;

const LIFETIME_MS = 55000;
const RECEIVER_TIMEOUT_MS = 40000;
const MAX_REPLY_BYTES = 2048;
const MAX_STORAGE_UNITS = 450000;
const MAX_BYTES = 900000;
const APP_ID = 'mirval-electron-launcher';
const MAIN_LIST = { id: 'main', name: 'Основной' };
const INERT_PAGE = '<!doctype html><meta charset="utf-8">';
const INERT_POLICY = "default-src 'none'; script-src 'none'";

// Evaluated inside the page: the storage values of the older launcher, or an error as
// soon as their lengths (in UTF-16 code units) add up to more than the limit.
const SNAPSHOT = `(() => {
  const keys = ['launcher_accounts', 'launcher_accounts_tabs', 'launcher_accounts_keybinds',
    'launcher_accounts_shortcuts', 'default_server', 'accounts_form_collapsed'];
  const snapshot = {};
  let total = 0;
  for (const key of keys) {
    const value = window.localStorage.getItem(key);
    if (value !== null) {
      total += value.length;
      if (total > ${MAX_STORAGE_UNITS}) throw new Error('Transfer exceeds limit');
    }
    snapshot[key] = value;
  }
  return snapshot;
})()`;

class BridgeError extends Error {
  constructor(message, exitCode = EXIT_FAILED) {
    super(message);
    this.exitCode = exitCode;
  }
}

function randomNonce() {
  return crypto.randomBytes(32).toString('hex');
}

// The value of `--name=` among the arguments: exactly one, or the default when there is
// none and the option has one.
function optionValue(argv, name, fallback) {
  const prefix = `--${name}=`;
  const values = argv.filter((arg) => typeof arg === 'string' && arg.startsWith(prefix));
  if (values.length === 0 && fallback !== undefined) return fallback();
  if (values.length !== 1) throw new BridgeError('Missing bridge argument');
  return values[0].slice(prefix.length);
}

// The four options, checked. `defaults` supplies the runtime's user-data folder; the
// platform decides whether the launcher must be a Windows program.
function parseOptions(argv, defaults) {
  const launcherPath = optionValue(argv, 'korund-launcher');
  const profilePath = optionValue(argv, 'legacy-profile', defaults.userData);
  const origin = optionValue(argv, 'legacy-origin', () => path.resolve(__dirname, '../src/index.html'));
  const nonce = optionValue(argv, 'migration-nonce', randomNonce);
  let launcher;
  let profile;
  try {
    launcher = fs.realpathSync(launcherPath);
    profile = fs.realpathSync(profilePath);
  } catch (error) {
    throw new BridgeError('Missing bridge argument');
  }
  if (!path.isAbsolute(origin)) throw new BridgeError('Missing bridge argument');
  if (!/^[0-9a-f]{64}$/.test(nonce)) throw new BridgeError('Missing bridge argument');
  const platform = defaults.platform || process.platform;
  if (platform === 'win32' && !/\.exe$/i.test(launcher)) throw new BridgeError('Missing bridge argument');
  return { launcher, profile, origin, nonce, exportToKorund: argv.includes('--export-to-korund') };
}

function parseJsonValue(text, fallback) {
  if (text === null || text === undefined) return fallback;
  return JSON.parse(text);
}

function textOrEmpty(value) {
  return value === undefined || value === null || value === '' ? '' : value;
}

// The migration bundle from the storage snapshot and the old settings.
function buildBundle(snapshot, settings, profile, nonce) {
  const accounts = parseJsonValue(snapshot.launcher_accounts, []);
  const tabs = parseJsonValue(snapshot.launcher_accounts_tabs, [MAIN_LIST]);
  if (!Array.isArray(accounts) || !Array.isArray(tabs)) throw new BridgeError('Invalid transfer');
  const profilePath = path.resolve(profile);
  const oldSettings = settings && typeof settings === 'object' ? settings : {};
  const gamePath = typeof oldSettings.gamePath === 'string' && oldSettings.gamePath !== ''
    ? oldSettings.gamePath
    : path.resolve(profilePath, '../game');
  const defaultServer = snapshot.default_server;
  return {
    version: 1,
    appId: APP_ID,
    nonce,
    source: crypto.createHash('sha256').update(profilePath.toLowerCase(), 'utf8').digest('hex'),
    accounts: accounts.map((account) => ({
      id: account.id,
      login: account.login,
      password: account.password,
      server: textOrEmpty(account.server),
      comment: textOrEmpty(account.comment),
      favorite: account.favorite === true,
      tabId: account.tabId === undefined ? 'main' : account.tabId,
    })),
    tabs: tabs.map((tab) => ({ id: tab.id, name: tab.name })),
    keybinds: parseJsonValue(snapshot.launcher_accounts_keybinds, {}),
    shortcuts: parseJsonValue(snapshot.launcher_accounts_shortcuts, {}),
    defaultServer: typeof defaultServer === 'string' && defaultServer !== '' ? defaultServer : '2',
    settings: {
      gamePath,
      checkOnStartup: oldSettings.checkOnStartup === undefined ? true : oldSettings.checkOnStartup,
      autoDownload: oldSettings.autoDownload === undefined ? false : oldSettings.autoDownload,
      accountsFormCollapsed: snapshot.accounts_form_collapsed === 'true',
    },
  };
}

function serializeBundle(bundle) {
  const bytes = Buffer.from(JSON.stringify(bundle), 'utf8');
  if (bytes.length > MAX_BYTES) throw new BridgeError('Transfer exceeds limit');
  return bytes;
}

// The older launcher's "settings.json", or an empty object when there is none.
function readOldSettings(profile) {
  const file = path.join(profile, 'settings.json');
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return {};
    throw error;
  }
  if (stat.size > MAX_BYTES) throw new BridgeError('Settings exceed limit');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Whether the receiver's reply acknowledges this bundle.
function replyConfirms(text, nonce, pid, launcher) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (error) {
    return false;
  }
  if (reply === null || typeof reply !== 'object') return false;
  if (reply.version !== 1 || reply.nonce !== nonce || reply.pid !== pid) return false;
  if (typeof reply.executable !== 'string') return false;
  return path.resolve(reply.executable).toLowerCase() === path.resolve(launcher).toLowerCase();
}

// Starts the launcher in receiver mode, writes the bundle to it and checks its reply.
function handOver(launcher, nonce, bytes, spawn = childProcess.spawn, timeoutMs = RECEIVER_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let receiver;
    try {
      receiver = spawn(launcher, [`--legacy-migration-receive=${nonce}`], {
        windowsHide: true,
        stdio: ['pipe', 'pipe', 'ignore'],
      });
    } catch (error) {
      reject(new BridgeError('Korund transfer failed'));
      return;
    }
    let failed = false;
    let settled = false;
    const chunks = [];
    let collected = 0;
    const fail = () => {
      failed = true;
      try {
        receiver.kill('SIGKILL');
      } catch (error) {
        // already gone
      }
    };
    const timer = setTimeout(fail, timeoutMs);
    const finish = (error, code) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        reject(new BridgeError('Korund transfer failed'));
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      if (!failed && code === 0 && replyConfirms(text, nonce, receiver.pid, launcher)) resolve();
      else reject(new BridgeError('Korund did not confirm transfer'));
    };
    receiver.on('error', (error) => finish(error));
    receiver.on('close', (code) => finish(null, code));
    receiver.stdout.on('data', (chunk) => {
      if (collected + chunk.length > MAX_REPLY_BYTES) {
        fail();
        return;
      }
      collected += chunk.length;
      chunks.push(chunk);
    });
    receiver.stdin.on('error', fail);
    receiver.stdin.end(bytes);
  });
}

function lockDownSession(session) {
  session.setPermissionRequestHandler((webContents, permission, callback) => callback(false));
  if (session.setPermissionCheckHandler) session.setPermissionCheckHandler(() => false);
  session.webRequest.onBeforeRequest((details, callback) => {
    callback({ cancel: !String(details.url).startsWith('file:') });
  });
}

function answerFilesInertly(protocol) {
  return new Promise((resolve, reject) => {
    const handler = (request, callback) => {
      callback({
        mimeType: 'text/html',
        headers: { 'content-type': 'text/html', 'content-security-policy': INERT_POLICY },
        data: Buffer.from(INERT_PAGE, 'utf8'),
      });
    };
    // Older runtimes answer through a callback, some through a promise, newer ones at once.
    const done = (error) => (error ? reject(error) : resolve());
    const result = protocol.interceptBufferProtocol('file', handler, done);
    if (typeof result === 'boolean') {
      if (result) resolve();
      else reject(new Error('file protocol not intercepted'));
    } else if (result && typeof result.then === 'function') {
      result.then(() => resolve(), reject);
    }
  });
}

async function exportStorage(electron, options) {
  const { session, protocol, BrowserWindow } = electron;
  const browsing = session.defaultSession;
  lockDownSession(browsing);
  await answerFilesInertly(protocol);
  const window = new BrowserWindow({
    show: false,
    webPreferences: {
      contextIsolation: true,
      nodeIntegration: false,
      sandbox: true,
      devTools: false,
    },
  });
  const contents = window.webContents;
  if (contents.setWindowOpenHandler) contents.setWindowOpenHandler(() => ({ action: 'deny' }));
  else contents.on('new-window', (event) => event.preventDefault());
  await window.loadURL(require('url').pathToFileURL(options.origin).href);
  const snapshot = await contents.executeJavaScript(SNAPSHOT);
  const settings = readOldSettings(options.profile);
  const bytes = serializeBundle(buildBundle(snapshot, settings, options.profile, options.nonce));
  try {
    await handOver(options.launcher, options.nonce, bytes);
  } finally {
    bytes.fill(0);
  }
  window.destroy();
  if (browsing.closeAllConnections) await browsing.closeAllConnections();
  if (options.exportToKorund) {
    try {
      const launched = childProcess.spawn(options.launcher, [], { detached: true, stdio: 'ignore' });
      launched.on('error', () => {});
      launched.unref();
    } catch (error) {
      // the launch is a courtesy; its failure changes nothing
    }
  }
}

function runFromCli(electron = require('electron'), argv = process.argv) {
  const { app } = electron;
  let options;
  try {
    options = parseOptions(argv, { userData: () => app.getPath('userData') });
  } catch (error) {
    app.exit(EXIT_FAILED);
    return;
  }
  const lifetime = setTimeout(() => app.exit(EXIT_LIFETIME), LIFETIME_MS);
  if (lifetime.unref) lifetime.unref();
  try {
    app.setPath('userData', options.profile);
    if (!app.requestSingleInstanceLock()) {
      app.exit(EXIT_OLD_LAUNCHER_RUNNING);
      return;
    }
    app.on('window-all-closed', () => {});
  } catch (error) {
    app.exit(EXIT_FAILED);
    return;
  }
  app.whenReady()
    .then(() => exportStorage(electron, options))
    .then(() => app.exit(EXIT_OK), () => app.exit(EXIT_FAILED));
}

module.exports = {
  SNAPSHOT,
  buildBundle,
  runFromCli,
  parseOptions,
  serializeBundle,
  readOldSettings,
  replyConfirms,
  handOver,
  BridgeError,
};
