#!/usr/bin/env node
// Shows one actionable notification through notification-actions-linux and
// prints what became of it: a parent written with child_process and
// readline, to copy from.
//
// usage: notify.mjs [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...
//
// --close-after S   withdraw the notification with the "close" command after S seconds
// --end-after S     withdraw it by closing the bridge's standard input after S seconds
// --shown-within S  give up when the server has not answered within S seconds (10)
//
// The bridge is $NOTIFICATION_BRIDGE, else notification-actions-linux on PATH.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const BRIDGE = process.env.NOTIFICATION_BRIDGE || 'notification-actions-linux';

// Servers with the "body-markup" capability read the body as markup.
const plainText = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Actionable notifications cannot be shown: tell the user some other way.
const fallback = (why, title, body) => console.log(`${why}: ${title}: ${body}`);

// Resolves to 0 once the outcome is known, 1 when the bridge failed or could
// not be started.
function notify(title, body, labels, { closeAfter, endAfter, shownWithin = 10 } = {}) {
  return new Promise((resolve) => {
    // detached: a process group of its own, so that a Ctrl-C in our terminal
    // does not kill the bridge, which would leave its notification on screen
    // for good. If we die, the bridge sees its input end and withdraws it.
    const bridge = spawn(BRIDGE, [], { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    let shown = false;
    // A bridge that cannot be started (missing, not executable) is reported
    // here, then as closed.
    let startError = null;
    bridge.on('error', (error) => { startError = error; });
    bridge.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    bridge.stdin.on('error', () => {}); // the bridge may have exited already
    bridge.stdin.write(JSON.stringify({ title, body: plainText(body), actions: labels }) + '\n');

    // The bridge waits for the server without a time limit; this is ours.
    let timer = setTimeout(() => {
      bridge.kill('SIGKILL');
      fallback(`no answer within ${shownWithin} s`, title, body);
    }, shownWithin * 1000);

    const withdraw = () => {
      if (closeAfter !== undefined) {
        console.log('withdrawing with close');
        bridge.stdin.write('close\n');
      } else {
        console.log('withdrawing by ending input');
        bridge.stdin.end();
      }
    };

    createInterface({ input: bridge.stdout }).on('line', (line) => {
      const event = JSON.parse(line);
      switch (event.event) {
        case 'shown':
          console.log(`shown ${event.notification_id}`);
          shown = true;
          clearTimeout(timer);
          if (closeAfter !== undefined || endAfter !== undefined)
            timer = setTimeout(withdraw, (closeAfter ?? endAfter) * 1000);
          break;
        case 'click': console.log('clicked'); break;
        case 'action': console.log(`chose ${event.index} ${labels[event.index]}`); break;
        case 'closed': console.log('closed'); break;
        case 'unavailable': fallback(`unavailable ${event.reason}`, title, body); break;
      }
    });

    bridge.on('close', (status, signal) => {
      clearTimeout(timer);
      if (startError) console.error(`cannot start the bridge ${BRIDGE}: ${startError.message}`);
      else if (status === 0 || signal === 'SIGKILL') return resolve(0);
      else console.error(`bridge failed with status ${status}: ${stderr.trim()}`);
      if (!shown) fallback('failed', title, body);
      resolve(1);
    });
  });
}

const args = process.argv.slice(2);
const options = {};
const names = { '--close-after': 'closeAfter', '--end-after': 'endAfter', '--shown-within': 'shownWithin' };
while (args[0] in names) options[names[args.shift()]] = Number(args.shift());
if (args.length < 3) {
  console.error('usage: notify.mjs [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...');
  process.exit(2);
}
const [title, body, ...labels] = args;
process.exitCode = await notify(title, body, labels, options);
