// A typed parent, compiled with tsc --noEmit: the declarations must describe
// what the package does (types.test.js compiles it; it is never run).
import {
  show, NotificationError, type Labels, type NotificationRequest, type Outcome, type Percent,
} from 'notification-actions-linux';

async function notify(signal: AbortSignal, labels: readonly string[], done: number): Promise<string> {
  try {
    const notification = await show({ title: 'Build finished', body: 'Done', actions: ['Open log'], urgency: 'low' },
      { signal, timeoutMs: 60_000 });
    if (notification.unavailable) return `fall back: ${notification.reason}`;
    notification.on('action', (event) => console.log(event.index, event.label, event.activation_token));
    notification.on('event', (event) => console.log(event.event));
    const updated = await notification.update({ body: 'Still done', actions: ['Open log', 'Dismiss'], progress: null });
    console.log(updated.notification_id, notification.id, notification.buttons);
    // Values made at run time are checked before they are given the narrower types.
    if (labels.length >= 1 && labels.length <= 4) await notification.update({ actions: labels as Labels });
    const percent = Math.round(done * 100);
    if (Number.isInteger(percent) && percent >= 0 && percent <= 100) {
      await notification.update({ progress: percent as Percent, image: '/usr/share/pixmaps/build.png' });
    }
    const outcome: Outcome = await notification.outcome;
    switch (outcome.event) {
      case 'click': return `clicked ${outcome.activation_token ?? ''}`;
      case 'action': return `chose ${outcome.index}: ${outcome.label}`;
      case 'reply': return `replied ${outcome.text ?? '(in our own window)'}`;
      case 'closed': return `closed${outcome.withdrawn ? ` (withdrawn by ${outcome.withdrawn})` : ''}`;
    }
  } catch (error) {
    if (error instanceof NotificationError) return `failed with status ${error.exitCode}: ${error.message}`;
    throw error;
  }
}

// A reply alone, every event in order, and a member of a newer program.
async function chat(): Promise<void> {
  const notification = await show<{ colour: string }>({
    title: 'Ada', body: 'Lunch?', reply: { label: 'Reply', placeholder: 'Message' }, activation_token: true,
    timeout_ms: -1, without_actions: 'show', colour: 'red',
  });
  if (notification.unavailable) return;
  for await (const event of notification) {
    if (event.event === 'reply') console.log(event.text, event.activation_token);
  }
}

// Requests kept in variables, declared as such.
const kept: NotificationRequest = { title: 'T', body: 'B', actions: ['Open', 'Later'] };
const checked = { title: 'T', body: 'B', actions: ['Open'], urgency: 'critical' } satisfies NotificationRequest;
void show(kept);
void show(checked);

void notify(new AbortController().signal, ['Open'], 0.5);
void chat();
