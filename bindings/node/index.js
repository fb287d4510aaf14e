// The package's entry point: show() finds the program, runs it for one
// notification and hands back the Notification, or why there is none.
'use strict';

const { inspect } = require('node:util');
const { findProgram, checkVersion } = require('./lib/program.js');
const { Notification, NotificationError } = require('./lib/notification.js');

// Outside Linux there is no notification server of the freedesktop kind.
const UNSUPPORTED_PLATFORM = 'unsupported-platform';

// What Node.js's own APIs answer for an options.signal that is no
// AbortSignal: a TypeError with code ERR_INVALID_ARG_TYPE, worded as theirs.
function invalidSignal(signal) {
  let received;
  if (signal === null) received = 'null';
  else if (typeof signal === 'function') received = `function ${signal.name}`;
  else if (typeof signal === 'object') {
    received = signal.constructor?.name ? `an instance of ${signal.constructor.name}` : inspect(signal, { depth: -1 });
  } else received = `type ${typeof signal} (${inspect(signal)})`;
  const error = new TypeError(`The "options.signal" property must be an instance of AbortSignal. Received ${received}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function show(request, options) {
  const { signal, timeoutMs } = options ?? {};
  // The test of Node.js's validateAbortSignal: anything with `aborted`.
  if (signal !== undefined && (signal === null || typeof signal !== 'object' || !('aborted' in signal))) {
    return Promise.reject(invalidSignal(signal));
  }
  if (timeoutMs !== undefined && !(Number.isFinite(timeoutMs) && timeoutMs >= 0)) {
    return Promise.reject(new RangeError(`options.timeoutMs must be a number of milliseconds, not ${timeoutMs}`));
  }
  if (signal?.aborted) return Promise.reject(signal.reason);
  if (process.platform !== 'linux') {
    return Promise.resolve(Object.freeze({ unavailable: true, reason: UNSUPPORTED_PLATFORM }));
  }
  let program;
  try {
    program = findProgram();
  } catch (error) {
    return Promise.reject(new NotificationError(error.message, { code: error.code, cause: error }));
  }
  if (program.source === 'path') checkVersion(program.file);
  try {
    return Notification.start(program.file, request, { signal, timeoutMs });
  } catch (error) { // a request that JSON cannot carry
    return Promise.reject(error);
  }
}

module.exports = { show, Notification, NotificationError, UNSUPPORTED_PLATFORM };
