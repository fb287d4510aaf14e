// Shows a notification with two buttons and prints what became of it.
const { show } = require('notification-actions-linux');

show({ title: 'Build finished', body: 'All targets are up to date.', actions: ['Open log', 'Dismiss'] }).then(async (notification) => {
  if (notification.unavailable) return console.log(`unavailable ${notification.reason}`); // fall back
  console.log(`shown ${notification.id}`);
  notification.on('event', (event) => console.log(`event ${JSON.stringify(event)}`));
  console.log(`outcome ${JSON.stringify(await notification.outcome)}`);
}, (error) => { console.error(`failed: ${error.message} (status ${error.exitCode})`); process.exitCode = 1; });
