// The same declarations seen from an ES module, with `using` and
// `await using` for disposal.
import { show, UNSUPPORTED_PLATFORM } from 'notification-actions-linux';

const notification = await show({ title: 'T', body: 'B', actions: ['A'] });
if (!notification.unavailable) {
  using shown = notification;
  const closed = await shown.close();
  console.log(closed.event);
} else if (notification.reason === UNSUPPORTED_PLATFORM) {
  console.log('not Linux');
}

const second = await show({ title: 'T', body: 'B', actions: ['A', 'B', 'C', 'D'], progress: 40 });
if (!second.unavailable) {
  await using shown = second; // withdrawn, and its program gone, at the end of the block
  await shown.update({ title: 'Half done', progress: 50, sound_file: '/usr/share/sounds/done.oga' });
}
