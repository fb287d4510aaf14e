// Starts test/mock_desktop.py (a private bus with a mocked notification
// server) and sends it commands; used by the tests of this directory.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const { createInterface } = require('node:readline');

const PYTHON = process.env.BRIDGE_PYTHON || '/usr/bin/python3';

class MockDesktop {
  static async start() {
    const desktop = new MockDesktop();
    desktop.address = (await desktop.#next()).address;
    return desktop;
  }

  #proc;
  #lines;
  #waiting = [];
  #queued = [];

  constructor() {
    this.#proc = spawn(PYTHON, [path.join(__dirname, 'mock_desktop.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.#lines = createInterface({ input: this.#proc.stdout });
    this.#lines.on('line', (line) => {
      const waiter = this.#waiting.shift();
      if (waiter) waiter(JSON.parse(line));
      else this.#queued.push(JSON.parse(line));
    });
  }

  #next() {
    if (this.#queued.length) return Promise.resolve(this.#queued.shift());
    return new Promise((resolve) => this.#waiting.push(resolve));
  }

  async command(what, members = {}) {
    this.#proc.stdin.write(JSON.stringify({ do: what, ...members }) + '\n');
    const reply = await this.#next();
    if ('error' in reply) throw new Error(`mock desktop: ${reply.error}`);
    return reply.ok;
  }

  // The environment for a program, or a Node parent, on this desktop.
  env(extra = {}) {
    return { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address, ...extra };
  }

  // The id of a notification as the server's signals carry it.
  invoke(id, key) {
    return this.command('emit', { member: 'ActionInvoked', signature: 'us', args: [id, key] });
  }

  closeByServer(id, reason = 2) {
    return this.command('emit', { member: 'NotificationClosed', signature: 'uu', args: [id, reason] });
  }

  stop() {
    this.#proc.stdin.end();
    return new Promise((resolve) => this.#proc.once('close', resolve));
  }
}

module.exports = { MockDesktop };
