// Shows a notification with two buttons and prints what became of it.
import { show } from 'notification-actions-linux';

const notification = await show({ title: 'Build finished', body: 'All targets are up to date.', actions: ['Open log', 'Dismiss'] });
if (notification.unavailable) {
  console.log(`unavailable ${notification.reason}`); // fall back: your own window, a status line
} else {
  console.log(`shown ${notification.id}`);
  notification.on('event', (event) => console.log(`event ${JSON.stringify(event)}`));
  console.log(`outcome ${JSON.stringify(await notification.outcome)}`);
}
