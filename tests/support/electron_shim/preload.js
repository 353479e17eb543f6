'use strict';
// Loaded with `node -r` by the stand-in older runtime: `require('electron')` then gives the
// shim beside this file, as the real runtime gives its built-in module.
const Module = require('module');
const path = require('path');
const shim = path.join(__dirname, 'electron.js');
const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveElectron(request, ...rest) {
  if (request === 'electron') return shim;
  return resolve.call(this, request, ...rest);
};
