// The ES module face of the package: the same functions as index.js.
import pkg from './index.js';

export const { show, Notification, NotificationError, UNSUPPORTED_PLATFORM } = pkg;
export default pkg;
