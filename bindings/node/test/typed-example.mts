// The same declarations seen from an ES module, with `using` for disposal.
import { show, UNSUPPORTED_PLATFORM } from 'notification-actions-linux';

const notification = await show({ title: 'T', body: 'B', actions: ['A'] });
if (!notification.unavailable) {
  using shown = notification;
  const closed = await shown.close();
  console.log(closed.event);
} else if (notification.reason === UNSUPPORTED_PLATFORM) {
  console.log('not Linux');
}
