#!/usr/bin/env node
// A stand-in for the program that writes the lines a newer program writes
// (updated, refused, reply, activation tokens, events not known yet), as the
// request's "fake" member scripts them:
//   {"fake": {"shown": {...}, "after_shown": [lines], "after_update": [lines]}}
// An update whose title is "refuse" is refused; others are answered with the
// next id. "close" is answered with closed; end of input ends it quietly.
'use strict';

const { createInterface } = require('node:readline');

// As the program does, it exits once it has reported closed.
const write = (line) => {
  process.stdout.write(JSON.stringify(line) + '\n');
  if (line.event === 'closed') process.exit(0);
};
let script = null;
let id = 0;
createInterface({ input: process.stdin }).on('line', (line) => {
  if (script === null) {
    script = JSON.parse(line).fake;
    id = script.shown?.notification_id ?? 7;
    write({ event: 'shown', notification_id: id, ...script.shown });
    (script.after_shown || []).forEach(write);
  } else if (line === 'close') {
    write({ event: 'closed' });
  } else if (line.startsWith('{"update"')) {
    const { update } = JSON.parse(line);
    if (update.title === 'refuse') write({ event: 'refused', message: 'failed to update notification: refused' });
    else write({ event: 'updated', notification_id: ++id });
    (script.after_update || []).forEach(write);
  }
});
