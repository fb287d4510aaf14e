// A chat application's notifications: a message with a reply box (where the
// server has one) and the activation token for raising the window, updated
// when a second message arrives; and beside it a download whose progress
// changes in place until it offers "Open". Prints each outcome as the
// package reports it. usage: node chat.mjs
import { show } from 'notification-actions-linux';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An update that meets the notification's end is no failure: the user was
// quicker. Resolves to whether the notification was still shown.
async function updateIfShown(notification, changes) {
  try {
    await notification.update(changes);
    return true;
  } catch (error) {
    if (error.code === 'ERR_NOTIFICATION_ENDED') return false;
    throw error;
  }
}

async function followMessage(message) {
  await sleep(1000);
  await updateIfShown(message, { title: 'Ana (2 messages)', body: 'Are you coming?\nWe start at eight.' });
  const outcome = await message.outcome;
  console.log(`message ${JSON.stringify(outcome)}`);
  if (outcome.event === 'reply' && outcome.text === undefined) {
    console.log('message: this desktop has no reply box: open the reply window');
  } else if (outcome.activation_token) {
    console.log(`message: raise the window with the token ${outcome.activation_token}`);
  }
}

async function followDownload(download) {
  let shown = true;
  for (let step = 1; step <= 4 && shown; step++) {
    await sleep(1000);
    shown = await updateIfShown(download, { progress: 25 * step, body: `${5 * step} of 20 MB` });
  }
  // Done: the bar goes, and the buttons change.
  if (shown) await updateIfShown(download, { progress: null, title: 'photos.zip downloaded', body: '20 MB', actions: ['Open', 'Show in folder'] });
  console.log(`download ${JSON.stringify(await download.outcome)}`);
}

const message = await show({
  title: 'Ana', body: 'Are you coming?', actions: ['Mark as read'],
  reply: { label: 'Reply', placeholder: 'Write a reply…' },
  activation_token: true, desktop_entry: 'org.example.Chat', category: 'im.received',
});
if (message.unavailable) {
  console.log(`unavailable ${message.reason}`); // show the message in the window instead
} else {
  console.log(`message shown ${message.id}`);
  const download = await show({ title: 'Downloading photos.zip', body: '0 of 20 MB', actions: ['Cancel'], progress: 0 });
  console.log(`download shown ${download.id}`);
  await Promise.all([followMessage(message), followDownload(download)]);
}
