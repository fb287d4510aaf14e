// A typed parent, compiled with tsc --noEmit: the declarations must describe
// what the package does (scripts/test-node compiles it; it is never run).
import { show, NotificationError, type Outcome } from 'notification-actions-linux';

async function notify(signal: AbortSignal): Promise<string> {
  try {
    const notification = await show({ title: 'Build finished', body: 'Done', actions: ['Open log'], urgency: 'low' },
      { signal, timeoutMs: 60_000 });
    if (notification.unavailable) return `fall back: ${notification.reason}`;
    notification.on('action', (event) => console.log(event.index, event.label, event.activation_token));
    notification.on('event', (event) => console.log(event.event));
    const updated = await notification.update({ body: 'Still done', actions: ['Open log', 'Dismiss'] });
    console.log(updated.notification_id, notification.id, notification.buttons);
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

void notify(new AbortController().signal);
