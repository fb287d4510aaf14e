// Types of the package's API; index.d.mts gives the same to ES modules.
import { EventEmitter } from 'node:events';

/** The request line: what the notification shows. Members the program adds later pass through as given. */
export interface NotificationRequest {
  title: string;
  body: string;
  /** 1 to 4 button labels. */
  actions: string[];
  app_name?: string;
  app_icon?: string;
  desktop_entry?: string;
  urgency?: 'low' | 'normal' | 'critical';
  /** Show without buttons where the server has none. */
  without_actions?: 'show';
  /** The server's activation token on click, action and reply. */
  activation_token?: boolean;
  /** A reply box (or a Reply button where the server has none). */
  reply?: { label: string; placeholder?: string; submit?: string };
  [member: string]: unknown;
}

export interface ShowOptions {
  /** Withdraws the notification when aborted; show() or the outcome then rejects with `signal.reason`. */
  signal?: AbortSignal;
  /** Withdraws the notification this many milliseconds after show() was called. */
  timeoutMs?: number;
}

/** Why this package withdrew a notification: close(), the timer, dispose() (or end of input), the abort signal. */
export type Withdrawal = 'close' | 'timeout' | 'dispose' | 'abort';

export interface ClickEvent { event: 'click'; activation_token?: string }
export interface ActionEvent { event: 'action'; index: number; label: string | undefined; activation_token?: string }
export interface ReplyEvent { event: 'reply'; text?: string; activation_token?: string }
export interface ClosedEvent { event: 'closed'; withdrawn?: Withdrawal }
export interface UpdatedEvent { event: 'updated'; notification_id: number }
export interface RefusedEvent { event: 'refused'; message: string }
/** An event line this package does not know, as the program wrote it. */
export interface OtherEvent { event: string; [member: string]: unknown }

export type Outcome = ClickEvent | ActionEvent | ReplyEvent | ClosedEvent;
export type NotificationEvent = Outcome | UpdatedEvent | RefusedEvent;

/** What show() resolves to when actionable notifications cannot be shown here: fall back. */
export interface Unavailable {
  readonly unavailable: true;
  /** The program's reason code, or "unsupported-platform" outside Linux. */
  readonly reason: 'session-bus-unavailable' | 'notification-service-unavailable'
    | 'notification-capabilities-unavailable' | 'notification-actions-unsupported' | 'unsupported-platform'
    | (string & {});
}

/** The program's failure, with its one line on standard error. */
export class NotificationError extends Error {
  name: 'NotificationError';
  /** The program's exit status, or null. */
  exitCode: number | null;
  /** The signal that ended the program, or null. */
  signal: NodeJS.Signals | null;
  /** 'ENOENT' or 'EACCES' when the program cannot be started, 'ERR_NOTIFICATION_REFUSED' for a refused update, 'ERR_NOTIFICATION_ENDED' for an update sent to, or pending on, a notification that has ended. */
  code?: string;
}

export interface UpdateChanges {
  title?: string;
  body?: string;
  actions?: string[];
  app_icon?: string | null;
  urgency?: 'low' | 'normal' | 'critical' | null;
  [member: string]: unknown;
}

/** A shown notification. */
export class Notification extends EventEmitter {
  private constructor();
  /** The server's id for the notification; an update may change it. */
  readonly id: number;
  /** False when shown without buttons (without_actions "show" on a server without actions). */
  readonly buttons: boolean;
  readonly unavailable: false;
  /** Settles once: the user's click, action or reply, or the notification's closing. */
  readonly outcome: Promise<Outcome>;
  /** Withdraws the notification; resolves with the outcome. */
  close(): Promise<Outcome>;
  /** Changes the shown notification in place; rejects with NotificationError when refused. */
  update(changes: UpdateChanges): Promise<UpdatedEvent>;
  /** Ends the program's standard input: the notification is withdrawn. */
  dispose(): void;
  [Symbol.dispose](): void;

  on(event: 'click', listener: (event: ClickEvent) => void): this;
  on(event: 'action', listener: (event: ActionEvent) => void): this;
  on(event: 'reply', listener: (event: ReplyEvent) => void): this;
  on(event: 'closed', listener: (event: ClosedEvent) => void): this;
  on(event: 'updated', listener: (event: UpdatedEvent) => void): this;
  on(event: 'refused', listener: (event: RefusedEvent) => void): this;
  /** Every event line, those this package does not know included. */
  on(event: 'event', listener: (event: NotificationEvent | OtherEvent) => void): this;
  /** The program has ended. */
  on(event: 'end', listener: () => void): this;
  once(event: 'click', listener: (event: ClickEvent) => void): this;
  once(event: 'action', listener: (event: ActionEvent) => void): this;
  once(event: 'reply', listener: (event: ReplyEvent) => void): this;
  once(event: 'closed', listener: (event: ClosedEvent) => void): this;
  once(event: 'updated', listener: (event: UpdatedEvent) => void): this;
  once(event: 'refused', listener: (event: RefusedEvent) => void): this;
  once(event: 'event', listener: (event: NotificationEvent | OtherEvent) => void): this;
  once(event: 'end', listener: () => void): this;
}

/** The reason code of show() outside Linux. */
export const UNSUPPORTED_PLATFORM: 'unsupported-platform';

/**
 * Shows one notification: resolves once the server shows it, or with the
 * reason it cannot be shown here; rejects with NotificationError when the
 * program fails (a bad request, a program that cannot start).
 */
export function show(request: NotificationRequest, options?: ShowOptions): Promise<Notification | Unavailable>;
