#!/usr/bin/env node
// Shows one actionable notification through the Node.js package of
// bindings/node (the npm package notification-actions-linux) and prints what
// became of it: a parent to copy from.
//
// usage: notify.mjs [--close-after S | --end-after S] [--shown-within S] TITLE BODY LABEL...
//
// --close-after S   withdraw the notification with close() after S seconds
// --end-after S     withdraw it by ending the program's input (dispose()) after S seconds
// --shown-within S  give up when the server has not answered within S seconds (10)
//
// The program is $NOTIFICATION_BRIDGE, else the package's own copy, else
// notification-actions-linux on PATH. In an application, import from
// 'notification-actions-linux' instead.
import { show } from '../bindings/node/index.mjs';

const BRIDGE = process.env.NOTIFICATION_BRIDGE || 'notification-actions-linux';

// Servers with the "body-markup" capability read the body as markup.
const plainText = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Actionable notifications cannot be shown: tell the user some other way.
const fallback = (why, title, body) => console.log(`${why}: ${title}: ${body}`);

// Resolves to 0 once the outcome is known, 1 when the program failed or
// could not be started.
async function notify(title, body, labels, { closeAfter, endAfter, shownWithin = 10 }) {
  // The program waits for the server without a time limit; this is ours,
  // for the wait until shown only.
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(new Error('no answer')), shownWithin * 1000);
  let notification;
  try {
    notification = await show({ title, body: plainText(body), actions: labels }, { signal: giveUp.signal });
  } catch (error) {
    if (error === giveUp.signal.reason) {
      fallback(`no answer within ${shownWithin} s`, title, body);
      return 0;
    }
    console.error(failure(error));
    fallback('failed', title, body);
    return 1;
  } finally {
    clearTimeout(timer);
  }
  if (notification.unavailable) {
    fallback(`unavailable ${notification.reason}`, title, body);
    return 0;
  }

  console.log(`shown ${notification.id}`);
  notification.on('click', () => console.log('clicked'));
  notification.on('action', ({ index, label }) => console.log(`chose ${index} ${label}`));
  notification.on('closed', () => console.log('closed'));
  if (closeAfter !== undefined) {
    setTimeout(() => { console.log('withdrawing with close'); notification.close(); }, closeAfter * 1000);
  } else if (endAfter !== undefined) {
    setTimeout(() => { console.log('withdrawing by ending input'); notification.dispose(); }, endAfter * 1000);
  }
  try {
    // The program's `closed` line follows the outcome; Node.js waits for it,
    // as it waits for every child process.
    await notification.outcome;
    return 0;
  } catch (error) {
    console.error(failure(error));
    return 1;
  }
}

// The failure line: the program could not start, a signal ended it, or it
// failed with its own line.
function failure(error) {
  if (error.signal) return `bridge ended by ${error.signal}: ${error.message}`;
  if (error.exitCode == null) return `cannot start the bridge ${BRIDGE}: ${error.cause?.message ?? error.message}`;
  return `bridge failed with status ${error.exitCode}: ${error.message}`;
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
