// One run of the program for one notification: spawns it, writes the
// request line, reads its event lines and turns them into show()'s promise,
// the notification's outcome promise and its events. Driven by show().
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

// The program's failure: its one line on standard error, its exit status.
class NotificationError extends Error {
  constructor(message, { exitCode = null, signal = null, code, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'NotificationError';
    this.exitCode = exitCode;
    this.signal = signal;
    if (code !== undefined) this.code = code;
  }
}

// Events that end the wait for the user; `closed` after one of the first
// three is only the program tidying up.
const OUTCOMES = new Set(['click', 'action', 'reply', 'closed']);
const KNOWN = new Set([...OUTCOMES, 'updated', 'refused']);
const STDERR_LIMIT = 64 * 1024;
const WITHDRAW_GRACE_MS = 1000;
// How long Symbol.asyncDispose waits for the program to withdraw the
// notification and exit: a server that never answers CloseNotification must
// not hold the caller's scope for ever.
const EXIT_WAIT_MS = 5000;
const starting = Symbol('starting');

class Notification extends EventEmitter {
  #child;
  #labels;
  #updates = []; // { resolve, reject, actions } per update line, in order
  #inputEnded = false;
  #withdrawing; // why this package asked the program to close it
  #settled = false;
  #resolveOutcome;
  #rejectOutcome;
  #events = []; // every line after `shown`, for the async iterators
  #over = false; // the program has exited
  #wakeReaders = []; // iterators waiting for the next line or the end
  #markExited;
  #exited = new Promise((resolve) => { this.#markExited = resolve; }); // settles when the program has exited

  // Made by show() only, once the program has written `shown`.
  constructor(token, child, labels, shown) {
    if (token !== starting) throw new TypeError('a Notification is made by show()');
    super();
    this.#child = child;
    this.#labels = labels;
    this.id = shown.notification_id;
    this.buttons = shown.buttons !== false;
    this.via = shown.via === 'portal' ? 'portal' : undefined;
    this.outcome = new Promise((resolve, reject) => {
      this.#resolveOutcome = resolve;
      this.#rejectOutcome = reject;
    });
    // An outcome nobody awaits (events are enough for some) must not end
    // the process as an unhandled rejection.
    this.outcome.catch(() => {});
  }

  get unavailable() {
    return false;
  }

  // Withdraws the notification; resolves with the outcome (`closed` unless
  // the user was quicker).
  close() {
    this.#withdraw('close');
    return this.outcome;
  }

  // Changes the shown notification in place: resolves with the `updated`
  // event, rejects with the server's or the parser's message when refused.
  update(changes) {
    if (this.#settled || this.#inputEnded) {
      return Promise.reject(new NotificationError('the notification is no longer shown', { code: 'ERR_NOTIFICATION_ENDED' }));
    }
    const line = JSON.stringify({ update: changes }) + '\n';
    return new Promise((resolve, reject) => {
      this.#updates.push({ resolve, reject, actions: Array.isArray(changes?.actions) ? changes.actions : null });
      this.#child.stdin.write(line);
    });
  }

  // Ends the program's standard input: it withdraws the notification and exits.
  dispose() {
    if (this.#inputEnded) return;
    this.#inputEnded = true;
    this.#withdrawing ??= 'dispose';
    this.#child.stdin.end();
  }

  // Every event line in order, from the first after `shown`, those to come
  // included, until the program has exited; then throws what the outcome
  // rejected with, if it did. Leaving the loop early withdraws nothing.
  async *[Symbol.asyncIterator]() {
    for (let seen = 0; ;) {
      while (seen < this.#events.length) yield this.#events[seen++];
      if (this.#over) break;
      await new Promise((resolve) => this.#wakeReaders.push(resolve));
    }
    await this.outcome;
  }

  // dispose(), then the program's exit, waited for a while at most.
  async #disposeAndWait() {
    this.dispose();
    let timer;
    await Promise.race([this.#exited, new Promise((resolve) => { timer = setTimeout(resolve, EXIT_WAIT_MS); })]);
    clearTimeout(timer);
  }

  // Only where the runtime has these symbols (Node.js 18.18 and 20.4 on); the
  // declarations say the same through the symbols the caller's types know.
  static {
    if (typeof Symbol.dispose === 'symbol') {
      this.prototype[Symbol.dispose] = function dispose() { this.dispose(); };
    }
    if (typeof Symbol.asyncDispose === 'symbol') {
      this.prototype[Symbol.asyncDispose] = function asyncDispose() { return this.#disposeAndWait(); };
    }
  }

  #wake() {
    for (const wake of this.#wakeReaders.splice(0)) wake();
  }

  // What the abort signal and the timer do, and close().
  #withdraw(why, reason) {
    if (this.#settled || this.#inputEnded) return;
    this.#withdrawing ??= why;
    if (why === 'abort') this.#settle(null, reason);
    this.#child.stdin.write('close\n');
  }

  #settle(event, error) {
    if (this.#settled) return;
    this.#settled = true;
    if (error === undefined) this.#resolveOutcome(event);
    else this.#rejectOutcome(error);
  }

  #event(line) {
    const event = line.event === 'action' ? { ...line, label: this.#labels[line.index] } : line;
    if (event.event === 'closed' && this.#withdrawing !== undefined) event.withdrawn = this.#withdrawing;
    if (event.event === 'updated' || event.event === 'refused') {
      const update = this.#updates.shift();
      if (event.event === 'updated') {
        this.id = event.notification_id;
        if (update?.actions) this.#labels = update.actions;
        update?.resolve(event);
      } else {
        update?.reject(new NotificationError(event.message, { code: 'ERR_NOTIFICATION_REFUSED' }));
      }
    }
    if (OUTCOMES.has(event.event)) this.#settle(event);
    this.#events.push(event);
    this.#wake();
    if (KNOWN.has(event.event)) this.emit(event.event, event);
    this.emit('event', event);
  }

  #ended(failure) {
    // An error is made only for updates still waiting: its stack trace costs
    // more than the rest of the ending.
    if (this.#updates.length) {
      const gone = failure ?? new NotificationError('the notification is no longer shown', { code: 'ERR_NOTIFICATION_ENDED' });
      for (const update of this.#updates.splice(0)) update.reject(gone);
    }
    if (failure) this.#settle(null, failure);
    // Input ended: the program withdrew it without a line, so there is no
    // event, only the outcome.
    else this.#settle(this.#withdrawing === undefined ? { event: 'closed' } : { event: 'closed', withdrawn: this.#withdrawing });
    this.#over = true;
    this.#markExited();
    this.#wake();
    this.emit('end');
  }

  // Spawns `file` for `request`; resolves with a Notification once shown,
  // or with the unavailable value.
  static start(file, request, { signal, timeoutMs } = {}) {
    const line = JSON.stringify(request) + '\n';
    const labels = Array.isArray(request?.actions) ? request.actions : [];
    return new Promise((resolveShow, rejectShow) => {
      // detached: a process group of its own, so that a Ctrl-C in the
      // terminal, which signals the whole foreground group, does not kill
      // the program and leave its notification on screen. When this process
      // ends however it ends, the pipe closes and the program withdraws it.
      const child = spawn(file, [], { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
      let notification = null;
      let finished = false; // show() has settled without a notification
      let startError = null;
      let stderr = '';
      let pending = '';
      let timer;

      const onAbort = () => withdraw('abort', signal.reason);
      const stopWatching = () => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
      };
      const failShow = (error) => {
        finished = true;
        stopWatching();
        rejectShow(error);
      };
      function withdraw(why, reason) {
        if (notification) return notification.#withdraw(why, reason);
        if (finished) return;
        // Not shown yet: the program reads commands only after `shown`, so
        // it withdraws the notification the moment the server answers. A
        // server that has not answered within the grace may never answer
        // (the program has no time limits): then it is ended, as a parent
        // gives up on a program that does not answer.
        child.stdin.end('close\n');
        const grace = setTimeout(() => child.kill('SIGKILL'), WITHDRAW_GRACE_MS);
        child.once('close', () => clearTimeout(grace));
        failShow(why === 'abort' ? reason : Object.assign(
          new Error(`the notification was not shown within ${timeoutMs} ms`), { name: 'TimeoutError', code: 'ETIMEDOUT' }));
      }

      if (timeoutMs !== undefined) timer = setTimeout(() => withdraw('timeout'), timeoutMs);
      signal?.addEventListener('abort', onAbort, { once: true });

      child.on('error', (error) => { startError = error; });
      child.stdin.on('error', () => {}); // the program may have exited already
      child.stderr.setEncoding('utf8').on('data', (chunk) => {
        if (stderr.length < STDERR_LIMIT) stderr += chunk;
      });
      child.stdout.setEncoding('utf8').on('data', (chunk) => {
        pending += chunk;
        for (let end; (end = pending.indexOf('\n')) >= 0;) {
          const text = pending.slice(0, end);
          pending = pending.slice(end + 1);
          let parsed;
          try { parsed = JSON.parse(text); } catch { continue; }
          if (parsed === null || typeof parsed !== 'object' || typeof parsed.event !== 'string') continue;
          if (notification) notification.#event(parsed);
          else if (finished) continue;
          else if (parsed.event === 'shown') {
            notification = new Notification(starting, child, labels, parsed);
            notification.once('end', stopWatching);
            resolveShow(notification);
          } else if (parsed.event === 'unavailable') {
            finished = true;
            stopWatching();
            resolveShow(Object.freeze({ unavailable: true, reason: parsed.reason }));
          }
        }
      });
      child.on('close', (exitCode, exitSignal) => {
        const message = stderr.trim().split('\n')[0];
        let failure = null;
        if (startError) {
          failure = new NotificationError(`cannot start ${file}: ${startError.message}`,
            { code: startError.code, cause: startError });
        } else if (exitSignal) {
          failure = new NotificationError(message || `${file} was ended by ${exitSignal}`, { signal: exitSignal });
        } else if (exitCode !== 0) {
          failure = new NotificationError(message || `${file} failed with status ${exitCode}`, { exitCode });
        }
        if (notification) return notification.#ended(failure);
        if (!finished) failShow(failure ?? new NotificationError(`${file} ended without showing the notification`, { exitCode }));
      });
      child.stdin.write(line);
    });
  }
}

module.exports = { Notification, NotificationError };
