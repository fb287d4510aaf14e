// The packed tarball as users get it: in the empty project that
// scripts/test-node installed it into offline (NOTIFICATION_ACTIONS_PROJECT),
// the ten-line CommonJS and ES module examples show a notification through
// the bundled program and report every outcome.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { createInterface } = require('node:readline');
const { after, before, describe, it } = require('node:test');
const { MockDesktop } = require('./mock-desktop.js');
const { within } = require('./helpers.js');

const PROJECT = process.env.NOTIFICATION_ACTIONS_PROJECT;

// Runs an example in the project; resolves with its lines once it ends,
// calling `onShown(id)` when it reports the notification shown.
function runExample(project, script, env, onShown) {
  const child = spawn(process.execPath, [script], { cwd: project, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    const shown = /^shown (\d+)$/.exec(line);
    if (shown) onShown(Number(shown[1]));
  });
  return within(new Promise((resolve) => child.on('close', (status) => resolve({ status, lines }))), 15000, script);
}

describe('the installed package', { skip: !PROJECT && 'NOTIFICATION_ACTIONS_PROJECT is not set' }, () => {
  const project = PROJECT;
  let desktop;
  before(async () => { desktop = await MockDesktop.start(); });
  after(() => desktop?.stop());

  const outcomes = [
    ['a click', (id) => desktop.invoke(id, 'default'), ['event {"event":"click"}', 'event {"event":"closed"}', 'outcome {"event":"click"}']],
    ['the second button', (id) => desktop.invoke(id, 'action-1'), ['event {"event":"action","index":1,"label":"Dismiss"}',
      'event {"event":"closed"}', 'outcome {"event":"action","index":1,"label":"Dismiss"}']],
    ['a close by the server', (id) => desktop.closeByServer(id), ['event {"event":"closed"}', 'outcome {"event":"closed"}']],
  ];
  for (const script of ['notify.cjs', 'notify.mjs']) {
    for (const [what, act, expected] of outcomes) {
      it(`reports ${what} from ${script}`, async () => {
        // No NOTIFICATION_BRIDGE: the program is the one bundled in the package.
        const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: desktop.address, NOTIFICATION_BRIDGE: '' };
        let id;
        const { status, lines } = await runExample(project, script, env, (shownId) => { id = shownId; act(shownId); });
        // The outcome is printed once known: before or after `closed`, which follows it at once.
        assert.deepEqual({ status, first: lines[0], rest: lines.slice(1).sort() },
          { status: 0, first: `shown ${id}`, rest: [...expected].sort() });
      });
    }

    it(`reports an unavailable desktop from ${script}`, async () => {
      const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus', NOTIFICATION_BRIDGE: '' };
      const { status, lines } = await runExample(project, script, env, () => {});
      assert.deepEqual({ status, lines }, { status: 0, lines: ['unavailable session-bus-unavailable'] });
    });
  }

  it('exports the schema of the line protocol, as the repository holds it', () => {
    // Resolved as a user's code would, through the package's exports.
    const installed = require.resolve('notification-actions-linux/schema.json', { paths: [project] });
    const committed = path.join(__dirname, '..', '..', '..', 'schema', 'notification-actions-linux.schema.json');
    assert.equal(fs.readFileSync(installed, 'utf8'), fs.readFileSync(committed, 'utf8'));
  });

  it('carries the programs for linux-x64 and linux-arm64, executable', () => {
    const prebuilds = path.join(project, 'node_modules', 'notification-actions-linux', 'prebuilds');
    for (const arch of ['x64', 'arm64']) {
      fs.accessSync(path.join(prebuilds, `linux-${arch}`, 'notification-actions-linux'), fs.constants.X_OK);
    }
  });
});
