// Time from show() to shown, and memory, for three ways a Node.js parent
// shows a notification: the package, the program spawned by hand, and
// node-notifier (which spawns notify-send). Run by bench/node.py against
// the benchmark's server, which answers at once, so the figures are the
// client side's. Rounds are interleaved so that a slow moment of the
// machine falls on every way alike, each round in the next of every order
// of the ways, each run after a short pause: a run leaves work behind it
// (notify-send and the program exit, the bus daemon and the server tidy up
// after them), which must slow no way more than another. Memory is each
// way's peak resident set in a Node.js process of its own.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { show } from '../bindings/node/index.mjs';

const REQUEST = { title: 'Build finished', body: 'All targets are up to date.', actions: ['Open log', 'Dismiss'] };
const require = createRequire(path.join(process.env.BENCH_NODE_MODULES, 'node_modules-anchor.js'));
const notifier = require('node-notifier');

// Each resolves with the milliseconds until shown, once the run has ended.
const ways = {
  async package() {
    const start = performance.now();
    const notification = await show(REQUEST);
    const elapsed = performance.now() - start;
    await new Promise((resolve) => notification.once('end', resolve));
    return elapsed;
  },
  hand() {
    return new Promise((resolve, reject) => {
      const start = performance.now();
      let elapsed;
      // As a careful parent spawns it (the earlier examples/notify.mjs): its error line is read too.
      const child = spawn(process.env.NOTIFICATION_BRIDGE, [], { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
      child.stderr.resume();
      let output = '';
      child.stdout.setEncoding('utf8').on('data', (chunk) => {
        output += chunk;
        if (elapsed === undefined && output.includes('\n')) elapsed = performance.now() - start;
      });
      child.on('close', () => (elapsed === undefined ? reject(new Error(output)) : resolve(elapsed)));
      child.stdin.write(JSON.stringify(REQUEST) + '\n');
    });
  },
  'node-notifier'() {
    return new Promise((resolve, reject) => {
      const start = performance.now();
      notifier.notify({ title: REQUEST.title, message: REQUEST.body, wait: false }, (error) =>
        (error ? reject(error) : resolve(performance.now() - start)));
    });
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const permutations = (list) => (list.length <= 1 ? [list]
  : list.flatMap((first, i) => permutations([...list.slice(0, i), ...list.slice(i + 1)]).map((rest) => [first, ...rest])));
const SETTLE_MS = 20;
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

if (process.argv[2] === '--memory') {
  // One way, many rounds, then its peak resident set.
  const way = ways[process.argv[3]];
  for (let i = 0; i < Number(process.argv[4]); i++) await way();
  console.log(process.resourceUsage().maxRSS);
} else {
  const rounds = Number(process.argv[2] || 200);
  const names = Object.keys(ways);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (const name of names) await ways[name](); // warm-up: caches, the PATH lookup
  const orders = permutations(names);
  for (let i = 0; i < rounds; i++) {
    for (const name of orders[i % orders.length]) {
      await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
      times[name].push(await ways[name]());
    }
  }
  const memory = Object.fromEntries(names.map((name) => [name, Number(execFileSync(process.execPath,
    [new URL(import.meta.url).pathname, '--memory', name, String(Math.min(rounds, 50))], { encoding: 'utf8' }))]));
  const hand = median(times.hand);
  console.log(`Node.js ${process.version}, ${rounds} rounds of each, interleaved in every order, ${SETTLE_MS} ms apart\n`);
  console.log('| Way | Median show→shown (ms) | Mean (ms) | vs hand spawn (median) | Peak RSS of the Node.js process (KiB) |');
  console.log('|---|---|---|---|---|');
  for (const name of names) {
    const m = median(times[name]);
    console.log(`| ${name} | ${m.toFixed(2)} | ${mean(times[name]).toFixed(2)} | ${((m / hand - 1) * 100).toFixed(1)} % | ${memory[name]} |`);
  }
}
