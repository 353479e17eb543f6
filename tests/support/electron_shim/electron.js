'use strict';
// A stand-in for the few Electron interfaces the migration bridge uses, run by Node. It
// records what the bridge asks for (one JSON object a line) and plays the runtime's part:
//   MIRVAL_ELECTRON_SHIM_STATE  folder of "calls.jsonl" and of the single-instance lock
//                               "instance.lock" (a test holds the lock by creating it
//                               empty; a lock whose holder has ended is free, as the
//                               runtime's own lock ends with its process)
//   MIRVAL_ELECTRON_SHIM_MODE   "hang": never ready; "release-lock": a refused lock is
//                               released right after the refusal, as when the older
//                               launcher closes; "protocol-callback" / "protocol-promise":
//                               the file interception answers as older runtimes did
// Browser storage is the JSON object in "<user data>/Local Storage/storage.json"; the
// snapshot expression is evaluated over it.
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const vm = require('vm');

const stateDir = process.env.MIRVAL_ELECTRON_SHIM_STATE || '';
const mode = process.env.MIRVAL_ELECTRON_SHIM_MODE || '';

function record(call, details = {}) {
  if (!stateDir) return;
  fs.appendFileSync(path.join(stateDir, 'calls.jsonl'), `${JSON.stringify({ call, ...details })}\n`);
}

function streamTarget(fd) {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`);
  } catch (error) {
    return null;
  }
}

// How the runtime was started: its arguments, the variables that must not reach it, its
// standard streams and its process id (so that a test can see it gone).
record('start', {
  pid: process.pid,
  args: process.argv.slice(2),
  env: {
    ELECTRON_RUN_AS_NODE: process.env.ELECTRON_RUN_AS_NODE ?? null,
    NODE_OPTIONS: process.env.NODE_OPTIONS ?? null,
    ELECTRON_ENABLE_LOGGING: process.env.ELECTRON_ENABLE_LOGGING ?? null,
  },
  streams: [0, 1, 2].map(streamTarget),
});

// The runtime keeps running until it is told to exit, as the real one does.
const keepAlive = setInterval(() => {}, 1 << 30);

function defaultUserData() {
  const appData = process.env.APPDATA || path.join(os.homedir(), '.config');
  let name = 'Electron';
  try {
    name = JSON.parse(fs.readFileSync(path.join(path.dirname(require.main.filename), 'package.json'), 'utf8')).name;
  } catch (error) {
    // no package: Electron's own name
  }
  return path.join(appData, name);
}

const paths = { userData: defaultUserData() };
let lockFile = null;

function lockPath() {
  if (stateDir) return path.join(stateDir, 'instance.lock');
  const digest = crypto.createHash('sha256').update(paths.userData).digest('hex');
  return path.join(os.tmpdir(), `electron-shim-${digest}.lock`);
}

// Whether the process with this id still runs (an ended one not yet collected does not).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch (error) {
    return false;
  }
}

// Takes the single-instance lock or throws. The lock file names its holder's process id; as
// the runtime's own lock ends with its holder, a lock whose holder no longer runs is taken
// over. A lock file without an id (a test holding the lock) is always held.
function takeLock(file) {
  try {
    fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
    return;
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
  const holder = fs.readFileSync(file, 'utf8');
  if (!/^[0-9]+$/.test(holder) || running(Number(holder))) throw new Error('lock held');
  fs.writeFileSync(file, String(process.pid));
}

const handlers = { permission: null, beforeRequest: null, fileProtocol: null };

const app = {
  getPath(name) {
    return paths[name];
  },
  setPath(name, value) {
    record('app.setPath', { name, value });
    paths[name] = value;
  },
  requestSingleInstanceLock() {
    const file = lockPath();
    try {
      takeLock(file);
    } catch (error) {
      record('app.requestSingleInstanceLock', { granted: false });
      if (mode === 'release-lock') fs.rmSync(file, { force: true });
      return false;
    }
    lockFile = file;
    record('app.requestSingleInstanceLock', { granted: true });
    return true;
  },
  on(event) {
    record('app.on', { event });
    return app;
  },
  whenReady() {
    if (mode === 'hang') {
      record('app.whenReady', { hang: true });
      return new Promise(() => {});
    }
    return Promise.resolve();
  },
  exit(code) {
    record('app.exit', { code });
    clearInterval(keepAlive);
    if (lockFile) fs.rmSync(lockFile, { force: true });
    process.exit(code);
  },
};

const defaultSession = {
  setPermissionRequestHandler(handler) {
    handlers.permission = handler;
  },
  setPermissionCheckHandler(handler) {
    record('session.setPermissionCheckHandler', { media: handler(null, 'media') });
  },
  webRequest: {
    onBeforeRequest(handler) {
      handlers.beforeRequest = handler;
    },
  },
  closeAllConnections() {
    record('session.closeAllConnections');
    return Promise.resolve();
  },
};

const protocol = {
  interceptBufferProtocol(scheme, handler, done) {
    record('protocol.interceptBufferProtocol', { scheme });
    if (scheme === 'file') handlers.fileProtocol = handler;
    if (mode === 'protocol-promise') return Promise.resolve();
    if (mode === 'protocol-callback') {
      setImmediate(() => done(null));
      return undefined;
    }
    return true;
  },
};

// What the bridge's lock-down answers, asked the way the runtime would ask.
function probeLockDown() {
  const answers = {};
  if (handlers.permission) handlers.permission(null, 'geolocation', (granted) => { answers.permission = granted; });
  if (handlers.beforeRequest) {
    handlers.beforeRequest({ url: 'https://example.com/' }, (response) => { answers.https = response; });
    handlers.beforeRequest({ url: 'file:///page/index.html' }, (response) => { answers.file = response; });
  }
  if (handlers.fileProtocol) {
    handlers.fileProtocol({ url: 'file:///page/index.html' }, (response) => {
      answers.fileBody = {
        mimeType: response.mimeType,
        headers: response.headers,
        data: Buffer.from(response.data).toString('utf8'),
      };
    });
  }
  record('lockdown', answers);
}

function readStorage() {
  const file = path.join(paths.userData, 'Local Storage', 'storage.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    return {};
  }
}

class BrowserWindow {
  constructor(options) {
    record('BrowserWindow', { options });
    const window = this;
    this.webContents = {
      setWindowOpenHandler(handler) {
        record('webContents.setWindowOpenHandler', { answer: handler({ url: 'https://example.com/' }) });
      },
      on(event) {
        record('webContents.on', { event });
      },
      executeJavaScript(code) {
        record('webContents.executeJavaScript', { url: window.url });
        const storage = readStorage();
        const localStorage = {
          getItem: (key) => (Object.prototype.hasOwnProperty.call(storage, key) ? String(storage[key]) : null),
        };
        try {
          return Promise.resolve(vm.runInNewContext(code, { window: { localStorage } }));
        } catch (error) {
          return Promise.reject(error);
        }
      },
    };
  }

  loadURL(url) {
    this.url = url;
    record('BrowserWindow.loadURL', { url });
    probeLockDown();
    return Promise.resolve();
  }

  destroy() {
    record('BrowserWindow.destroy');
  }
}

module.exports = { app, session: { defaultSession }, protocol, BrowserWindow };
