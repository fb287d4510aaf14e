// Requests and updates that the declarations refuse: each call below its
// expect-error directive must be an error, or tsc fails on the unused one.
import { show } from 'notification-actions-linux';

async function mistakes(): Promise<void> {
  // @ts-expect-error a misspelt member
  await show({ titel: 'T', body: 'B', actions: ['A'] });
  // @ts-expect-error a misspelt optional member
  await show({ title: 'T', body: 'B', actions: ['A'], progres: 10 });
  // @ts-expect-error no labels and no reply
  await show({ title: 'T', body: 'B', actions: [] });
  // @ts-expect-error five labels
  await show({ title: 'T', body: 'B', actions: ['1', '2', '3', '4', '5'] });
  // @ts-expect-error no urgency of that name
  await show({ title: 'T', body: 'B', actions: ['A'], urgency: 'high' });
  // @ts-expect-error progress above 100
  await show({ title: 'T', body: 'B', actions: ['A'], progress: 101 });
  // @ts-expect-error a relative image path
  await show({ title: 'T', body: 'B', actions: ['A'], image: 'icon.png' });
  // @ts-expect-error a member of a newer program, not named in the type argument
  await show({ title: 'T', body: 'B', actions: ['A'], colour: 'red' });
  // @ts-expect-error a reply without its label
  await show({ title: 'T', body: 'B', reply: { placeholder: 'Message' } });

  const notification = await show({ title: 'T', body: 'B', actions: ['A'] });
  if (notification.unavailable) return;
  // @ts-expect-error a misspelt update member
  await notification.update({ tittle: 'T' });
  // @ts-expect-error a member an update may not change
  await notification.update({ app_name: 'Other' });
  // @ts-expect-error the title cannot be taken back to a default
  await notification.update({ title: null });
  // @ts-expect-error an options member that does not exist
  await show({ title: 'T', body: 'B', actions: ['A'] }, { timeout: 10 });
}

void mistakes();
