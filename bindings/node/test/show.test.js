// show() against the real program and a mocked notification server: every
// outcome, the ways to withdraw, the unavailable desktops and the failures.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { show, NotificationError } = require('..');
const { FAKE_PROGRAM, useMockDesktop, within } = require('./helpers.js');

const context = useMockDesktop();
const REQUEST = { title: 'Build finished', body: 'All targets are up to date.', actions: ['Open log', 'Dismiss'] };

// Shows REQUEST and records every event of the notification.
async function shown(options) {
  const notification = await within(show(REQUEST, options), 10000, 'show()');
  assert.equal(notification.unavailable, false);
  const events = [];
  notification.on('event', (event) => events.push(event));
  const ended = new Promise((resolve) => notification.once('end', resolve));
  return { notification, events, ended };
}

// Fails unless the program calls CloseNotification for `id`.
function closesNotification(id) {
  return within(context.desktop.command('wait-call', { member: 'CloseNotification', args: [id] }), 15000);
}

async function closeNotificationCalls() {
  return (await context.desktop.command('calls', { member: 'CloseNotification' })).map(([id]) => id);
}

describe('the outcome', () => {
  const cases = [
    ['a click', (id) => context.desktop.invoke(id, 'default'), { event: 'click' }, true],
    ['the second button', (id) => context.desktop.invoke(id, 'action-1'),
      { event: 'action', index: 1, label: 'Dismiss' }, true],
    ['a close by the server', (id) => context.desktop.closeByServer(id), { event: 'closed' }, false],
  ];
  for (const [what, act, outcome, closes] of cases) {
    it(`of ${what} is the promise's value and the events' last but closed`, async () => {
      const { notification, events, ended } = await shown();
      await act(notification.id);
      assert.deepEqual(await within(notification.outcome), outcome);
      await within(ended);
      assert.deepEqual(events, closes ? [outcome, { event: 'closed' }] : [outcome]);
      if (closes) await closesNotification(notification.id);
      else assert.ok(!(await closeNotificationCalls()).includes(notification.id));
    });
  }

  it('arrives by its named event as well', async () => {
    const { notification } = await shown();
    const action = new Promise((resolve) => notification.once('action', resolve));
    await context.desktop.invoke(notification.id, 'action-0');
    assert.deepEqual(await within(action), { event: 'action', index: 0, label: 'Open log' });
  });
});

describe('withdrawing', () => {
  it('with close() writes close and resolves closed, withdrawn by close', async () => {
    const { notification, ended } = await shown();
    assert.deepEqual(await within(notification.close()), { event: 'closed', withdrawn: 'close' });
    await within(ended);
    await closesNotification(notification.id);
  });

  for (const [what, dispose] of [
    ['dispose()', (n) => n.dispose()],
    ['Symbol.dispose', (n) => n[Symbol.dispose]()],
  ]) {
    const skip = what === 'Symbol.dispose' && typeof Symbol.dispose !== 'symbol' && 'no Symbol.dispose in this Node.js';
    it(`with ${what} ends the program's input, and it withdraws the notification`, { skip }, async () => {
      const { notification, events, ended } = await shown();
      dispose(notification);
      assert.deepEqual(await within(notification.outcome), { event: 'closed', withdrawn: 'dispose' });
      await within(ended);
      assert.deepEqual(events, []); // the program says nothing when its input ends
      await closesNotification(notification.id);
    });
  }

  it('with Symbol.asyncDispose resolves once the program has exited', { skip: typeof Symbol.asyncDispose !== 'symbol' &&
    'no Symbol.asyncDispose in this Node.js' }, async () => {
    const { notification } = await shown();
    let exited = false;
    notification.once('end', () => { exited = true; });
    await within(notification[Symbol.asyncDispose]());
    assert.equal(exited, true);
    assert.deepEqual(await notification.outcome, { event: 'closed', withdrawn: 'dispose' });
    await closesNotification(notification.id);
  });

  it('by an abort ends an event loop with the signal\'s reason, after the closed line', async () => {
    const controller = new AbortController();
    const { notification } = await shown({ signal: controller.signal });
    const reason = new Error('the user left the page');
    const seen = [];
    const loop = (async () => { for await (const event of notification) seen.push(event); })();
    controller.abort(reason);
    await assert.rejects(within(loop), (error) => error === reason);
    assert.deepEqual(seen, [{ event: 'closed', withdrawn: 'abort' }]);
  });

  it('by timeoutMs resolves closed, withdrawn by the timer', async () => {
    const started = Date.now();
    const { notification } = await shown({ timeoutMs: 400 });
    assert.deepEqual(await within(notification.outcome), { event: 'closed', withdrawn: 'timeout' });
    // Timers may fire up to a millisecond before Date.now() says they are due.
    assert.ok(Date.now() - started >= 399);
    await closesNotification(notification.id);
  });

  it('by an abort rejects the outcome with the signal\'s reason', async () => {
    const controller = new AbortController();
    const { notification, ended } = await shown({ signal: controller.signal });
    const reason = new Error('the user left the page');
    controller.abort(reason);
    await assert.rejects(within(notification.outcome), (error) => error === reason);
    await within(ended);
    await closesNotification(notification.id);
  });

  it('by a signal aborted already rejects before anything is spawned', async () => {
    const reason = new Error('too late');
    await assert.rejects(show(REQUEST, { signal: AbortSignal.abort(reason) }), (error) => error === reason);
  });

  it('leaves no timer behind once the notification has ended', async () => {
    const { notification, ended } = await shown({ timeoutMs: 60000 });
    await context.desktop.invoke(notification.id, 'default');
    await within(ended);
    // A timer still pending would keep the test process alive for a minute;
    // here the count of active timers shows it directly.
    const timers = process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout');
    assert.equal(timers.length, 0);
  });
});

describe('a server that does not answer Notify', () => {
  it('is given up by timeoutMs, counted from show()', async () => {
    await context.desktop.command('hold-notify');
    try {
      const started = Date.now();
      await assert.rejects(within(show(REQUEST, { timeoutMs: 300 })), { name: 'TimeoutError', code: 'ETIMEDOUT' });
      assert.ok(Date.now() - started >= 299);
      const controller = new AbortController();
      const pending = show(REQUEST, { signal: controller.signal });
      controller.abort();
      await assert.rejects(within(pending), { name: 'AbortError' });
    } finally {
      await context.desktop.command('stop-server');
      await context.desktop.command('start-server');
    }
  });
});

describe('an unavailable desktop', () => {
  const cases = [
    ['a server without actions', async () => context.desktop.command('capabilities', { value: ['body'] }),
      'notification-actions-unsupported'],
    ['no server', async () => context.desktop.command('stop-server'), 'notification-capabilities-unavailable'],
    ['no session bus', async () => { process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/bus'; },
      'session-bus-unavailable'],
  ];
  for (const [what, arrange, reason] of cases) {
    it(`with ${what} resolves unavailable with the reason code`, async () => {
      await arrange();
      try {
        assert.deepEqual({ ...await within(show(REQUEST)) }, { unavailable: true, reason });
      } finally {
        process.env.DBUS_SESSION_BUS_ADDRESS = context.desktop.address;
        await context.desktop.command('start-server');
      }
    });
  }

  it('outside Linux resolves unavailable without spawning anything', async () => {
    const platform = Object.getOwnPropertyDescriptor(process, 'platform');
    Object.defineProperty(process, 'platform', { value: 'darwin' });
    const program = process.env.NOTIFICATION_BRIDGE;
    process.env.NOTIFICATION_BRIDGE = '/nonexistent/program';
    try {
      assert.deepEqual({ ...await show(REQUEST) }, { unavailable: true, reason: 'unsupported-platform' });
    } finally {
      Object.defineProperty(process, 'platform', platform);
      process.env.NOTIFICATION_BRIDGE = program;
    }
  });
});

describe('a failure', () => {
  const cases = [
    ['a bad request', { ...REQUEST, actions: [] }, 'notification must contain between 1 and 4 actions', 1],
    ['a request with an unknown member', { ...REQUEST, colour: 'red' }, /^invalid notification request: unknown field `colour`/, 1],
  ];
  for (const [what, request, message, exitCode] of cases) {
    it(`of ${what} rejects with the program's line and status`, async () => {
      const error = await within(show(request)).then(() => assert.fail('show() resolved'), (e) => e);
      assert.ok(error instanceof NotificationError);
      assert.ok(error instanceof Error);
      if (typeof message === 'string') assert.equal(error.message, message);
      else assert.match(error.message, message);
      assert.equal(error.exitCode, exitCode);
    });
  }

  it('of a signal that is no AbortSignal rejects as Node.js\'s own APIs do', async () => {
    const { setTimeout: sleep } = require('node:timers/promises');
    for (const signal of [null, 'abort', 1, {}, new EventTarget(), function abort() {}]) {
      const node = await sleep(0, undefined, { signal }).then(() => assert.fail('Node.js took it'), (e) => e);
      const ours = await show(REQUEST, { signal }).then(() => assert.fail('show() resolved'), (e) => e);
      assert.ok(ours instanceof TypeError);
      assert.deepEqual([ours.code, ours.message], [node.code, node.message]);
    }
  });

  it('of a timeoutMs that is no number of milliseconds rejects without spawning', async () => {
    for (const timeoutMs of [-1, Number.NaN, '100']) await assert.rejects(show(REQUEST, { timeoutMs }), RangeError);
  });

  it('of a request that JSON cannot carry rejects without spawning', async () => {
    await assert.rejects(show({ ...REQUEST, big: 1n }), TypeError);
  });

  it('of a program that cannot be started rejects with its code', async () => {
    const program = process.env.NOTIFICATION_BRIDGE;
    process.env.NOTIFICATION_BRIDGE = '/nonexistent/program';
    try {
      await assert.rejects(within(show(REQUEST)), { name: 'NotificationError', code: 'ENOENT' });
    } finally {
      process.env.NOTIFICATION_BRIDGE = program;
    }
  });

  it('update() changes the notification in place, a refused one rejects, and a later action has its new label', async () => {
    const { notification } = await shown();
    const updated = await within(notification.update({ body: 'Half done', actions: ['Stop'] }));
    assert.equal(updated.event, 'updated');
    assert.equal(notification.id, updated.notification_id);
    await assert.rejects(within(notification.update({ progress: 101 })), {
      name: 'NotificationError', code: 'ERR_NOTIFICATION_REFUSED', message: 'notification progress must be between 0 and 100',
    });
    await context.desktop.invoke(notification.id, 'action-0');
    assert.deepEqual(await within(notification.outcome), { event: 'action', index: 0, label: 'Stop' });
  });
});

describe('with a newer program', () => {
  // fake-program.js writes what the program's update and chat features write.
  async function fake(script, options) {
    const program = process.env.NOTIFICATION_BRIDGE;
    process.env.NOTIFICATION_BRIDGE = FAKE_PROGRAM;
    try {
      const notification = await within(show({ ...REQUEST, fake: script }, options));
      const events = [];
      notification.on('event', (event) => events.push(event));
      const ended = new Promise((resolve) => notification.once('end', resolve));
      return { notification, events, ended };
    } finally {
      process.env.NOTIFICATION_BRIDGE = program;
    }
  }

  it('update() resolves with updated, follows the new id and labels a later action from the new list', async () => {
    const { notification, events, ended } = await fake({
      shown: { notification_id: 7 },
      after_update: [{ event: 'action', index: 1, activation_token: 'token-1' }, { event: 'closed' }],
    });
    assert.deepEqual(await within(notification.update({ title: 'New', actions: ['Yes', 'No'] })),
      { event: 'updated', notification_id: 8 });
    assert.equal(notification.id, 8);
    assert.deepEqual(await within(notification.outcome),
      { event: 'action', index: 1, activation_token: 'token-1', label: 'No' });
    await within(ended); // `closed` may come in a later read than the outcome's line

    assert.deepEqual(events.map((e) => e.event), ['updated', 'action', 'closed']);
  });

  it('updates are answered in order, a refused one rejects with its message', async () => {
    const { notification } = await fake({});
    const results = await within(Promise.allSettled([
      notification.update({ title: 'one' }), notification.update({ title: 'refuse' }), notification.update({ title: 'three' }),
    ]));
    assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
    assert.deepEqual(results.map((r) => r.value?.notification_id), [8, undefined, 9]);
    assert.equal(results[1].reason.message, 'failed to update notification: refused');
    assert.equal(results[1].reason.code, 'ERR_NOTIFICATION_REFUSED');
    notification.dispose();
  });

  it('passes a reply with its text and token, buttons false and unknown events through as they are', async () => {
    const unknown = { event: 'progress-seen', value: 3, nested: { a: [1] } };
    const reply = { event: 'reply', text: 'On my way ✓', activation_token: 'abc' };
    const { notification, events, ended } = await fake({
      shown: { buttons: false },
      after_update: [unknown, reply, { event: 'closed' }],
    });
    assert.equal(notification.buttons, false);
    assert.equal(notification.via, undefined);
    await notification.update({ body: 'b' });
    assert.deepEqual(await within(notification.outcome), reply);
    await within(ended);
    assert.deepEqual(events, [{ event: 'updated', notification_id: 8 }, unknown, reply, { event: 'closed' }]);
  });

  it('tells a notification shown through the desktop portal by via', async () => {
    const { notification, ended } = await fake({ shown: { notification_id: 0, via: 'portal' } });
    assert.equal(notification.via, 'portal');
    assert.equal(notification.id, 0);
    notification.dispose();
    await within(ended);
  });

  it('for await yields every line after shown in order, to an iterator begun late too, until the program exits', async () => {
    const unknown = { event: 'progress-seen', value: 3 };
    const { notification, ended } = await fake({ after_update: [unknown, { event: 'click' }, { event: 'closed' }] });
    const early = [];
    const loop = (async () => { for await (const event of notification) early.push(event); })();
    await notification.update({ title: 'one' });
    await within(loop);
    await within(ended);
    const expected = [{ event: 'updated', notification_id: 8 }, unknown, { event: 'click' }, { event: 'closed' }];
    assert.deepEqual(early, expected);
    const late = [];
    for await (const event of notification) late.push(event);
    assert.deepEqual(late, expected);
  });

  it('after the outcome, update() rejects at once', async () => {
    const { notification } = await fake({ after_shown: [{ event: 'click' }, { event: 'closed' }] });
    await within(notification.outcome);
    await assert.rejects(notification.update({ title: 'late' }), { code: 'ERR_NOTIFICATION_ENDED' });
    notification.dispose();
  });
});
