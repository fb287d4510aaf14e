// However the Node.js process ends, its notifications are withdrawn: the
// program sees its standard input end and closes the notification.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const { createInterface } = require('node:readline');
const { describe, it } = require('node:test');
const { PROGRAM, useMockDesktop, within } = require('./helpers.js');

const context = useMockDesktop();
const PACKAGE = path.resolve(__dirname, '..');

// A parent that shows a notification, prints its id, then ends by `how`.
const parentScript = (how) => `
  const { show } = require(${JSON.stringify(PACKAGE)});
  show({ title: 'T', body: 'B', actions: ['Open'] }).then((n) => {
    console.log(n.id);
    ${how}
  });`;

describe('when the Node.js process ends', () => {
  const cases = [
    ['by SIGKILL', '', (parent) => parent.kill('SIGKILL')],
    ['by process.exit()', 'process.exit(0);', () => {}],
    ['by an uncaught exception', 'throw new Error("boom");', () => {}],
  ];
  for (const [how, code, end] of cases) {
    it(`${how}, the notification is withdrawn`, async () => {
      const parent = spawn(process.execPath, ['-e', parentScript(code)], {
        env: context.desktop.env({ NOTIFICATION_BRIDGE: PROGRAM }), stdio: ['ignore', 'pipe', 'ignore'],
      });
      const id = await within(new Promise((resolve) => {
        createInterface({ input: parent.stdout }).once('line', (line) => resolve(Number(line)));
      }), 10000, 'the parent\'s notification');
      end(parent);
      await within(new Promise((resolve) => parent.once('close', resolve)), 10000, 'the parent\'s end');
      // Fails, after the harness's bound, unless CloseNotification comes for this id.
      await within(context.desktop.command('wait-call', { member: 'CloseNotification', args: [id] }), 15000);
    });
  }
});
