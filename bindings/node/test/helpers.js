// What the tests of this directory share: the program under test, a mock
// desktop per test file, and waiting for a promise with a bound.
'use strict';

const path = require('node:path');
const { after, before } = require('node:test');
const { MockDesktop } = require('./mock-desktop.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const PROGRAM = process.env.BRIDGE_BINARY || path.join(REPO_ROOT, 'build', 'notification-actions-linux');
const FAKE_PROGRAM = path.join(__dirname, 'fake-program.js');
const PACKAGE_DIR = path.resolve(__dirname, '..');

// A mock desktop for the file's tests; show() finds it and the program
// through the environment, as an application's process would.
function useMockDesktop() {
  const context = {};
  before(async () => {
    context.desktop = await MockDesktop.start();
    process.env.DBUS_SESSION_BUS_ADDRESS = context.desktop.address;
    process.env.NOTIFICATION_BRIDGE = PROGRAM;
  });
  after(() => context.desktop.stop());
  return context;
}

// Rejects when `promise` has not settled within `ms`: a hang fails its test.
function within(promise, ms = 10000, what = 'the promise') {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not settle within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

module.exports = { REPO_ROOT, PROGRAM, FAKE_PROGRAM, PACKAGE_DIR, useMockDesktop, within };
