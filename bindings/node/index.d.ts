// Types of the package's API; index.d.mts gives the same to ES modules.
// They build on @types/node (EventEmitter, NodeJS.Signals).
import { EventEmitter } from 'node:events';

// The program counts every length in bytes of UTF-8, which no type can;
// the comments give those limits, the types say the rest.

/** 1 to 4 button labels, each 1 to 256 bytes. A list built at run time needs its length checked first. */
export type Labels =
  | readonly [string]
  | readonly [string, string]
  | readonly [string, string, string]
  | readonly [string, string, string, string];

type UpTo<Limit extends number, Counted extends number[] = []> =
  Counted['length'] extends Limit ? Counted[number] | Limit : UpTo<Limit, [...Counted, Counted['length']]>;
/** An integer from 0 to 100. */
export type Percent = UpTo<100>;

export type Urgency = 'low' | 'normal' | 'critical';
/** An absolute path. */
export type AbsolutePath = `/${string}`;

/** The reply button, and the texts of the server's reply field; each 1 to 256 bytes. */
export interface ReplyRequest {
  /** The button's label. */
  label: string;
  /** The field's placeholder text. */
  placeholder?: string;
  /** The label of the field's send button. */
  submit?: string;
}

/** The request's members besides the actions and the reply, which go together. */
export interface RequestMembers {
  /** 1 to 1024 bytes. */
  title: string;
  /** At most 8192 bytes. */
  body: string;
  /** The sending application's name, 1 to 256 bytes; the program's own by default. */
  app_name?: string;
  /** An icon name or path, 1 to 1024 bytes. */
  app_icon?: string;
  /** The application's desktop entry without `.desktop`: 1 to 255 bytes of letters, digits, `-`, `_` and `.`. */
  desktop_entry?: string;
  urgency?: Urgency;
  /** Report the server's activation token with a click, an action or a reply. */
  activation_token?: boolean;
  /** A progress bar's value. */
  progress?: Percent;
  /** An absolute path or a file:// URI, at most 1024 bytes. */
  image?: AbsolutePath | `file://${string}`;
  /** A sound theme's sound name, 1 to 1024 bytes. */
  sound?: string;
  /** At most 1024 bytes. */
  sound_file?: AbsolutePath;
  /** No sound. */
  silent?: boolean;
  /** 1 to 64 bytes of letters, digits, `-`, `_` and `.` (`im.received`, `transfer.complete`). */
  category?: string;
  /** Not kept in the server's history. */
  transient?: boolean;
  /** Kept on screen after a button is pressed. */
  resident?: boolean;
  /** -1 for the server's own time, or 1 to 2147483647 milliseconds (an integer). */
  timeout_ms?: number;
  /** What a server without buttons does: report it unavailable (the default), or show the notification without them. */
  without_actions?: 'unavailable' | 'show';
}

/** The labels, with or without a reply button; with one, the labels may be none. */
export type ActionsAndReply =
  | { actions: Labels; reply?: ReplyRequest }
  | { actions?: Labels | readonly []; reply: ReplyRequest };

/**
 * The request line: what the notification shows. Members that a newer
 * program adds are typed by `Extra` (`show<{ colour: string }>(...)`), so a
 * misspelt member is an error.
 */
export type NotificationRequest<Extra extends object = {}> = RequestMembers & ActionsAndReply & Extra;

/** The members an update may change; null takes an optional one back to its default (absent, or false). */
export interface UpdateMembers {
  title?: string;
  body?: string;
  /** New labels; none only on a notification shown with a reply button. */
  actions?: Labels | readonly [];
  app_icon?: string | null;
  urgency?: Urgency | null;
  progress?: Percent | null;
  image?: AbsolutePath | `file://${string}` | null;
  sound?: string | null;
  sound_file?: AbsolutePath | null;
  silent?: boolean | null;
  category?: string | null;
  transient?: boolean | null;
  resident?: boolean | null;
  timeout_ms?: number | null;
}

/** An update's changes; members a newer program adds are typed by `Extra`, as in NotificationRequest. */
export type UpdateChanges<Extra extends object = {}> = UpdateMembers & Extra;

// A type argument that is given or left at its default, never inferred
// from the argument: inferred, it would take in a misspelt member.
type NotInferred<T> = [T][T extends unknown ? 0 : never];

export interface ShowOptions {
  /** Withdraws the notification when aborted; show() or the outcome then rejects with `signal.reason`. */
  signal?: AbortSignal;
  /** Withdraws the notification this many milliseconds after show() was called. */
  timeoutMs?: number;
}

/** Why this package withdrew a notification: close(), the timer, dispose() (or end of input), the abort signal. */
export type Withdrawal = 'close' | 'timeout' | 'dispose' | 'abort';

export interface ClickEvent { event: 'click'; activation_token?: string }
export interface ActionEvent {
  event: 'action';
  index: 0 | 1 | 2 | 3;
  /** The label of the button at `index` in the actions in force. */
  label: string | undefined;
  activation_token?: string;
}
/** `text` is what the user typed; without it, the server drew a plain button: open your own reply window. */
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

// The package defines these methods only where the runtime has the symbols
// (Node.js 18.18 and 20.4 on), and they are declared only where the
// caller's types have them (@types/node 18.18 and 20.4 on, or TypeScript's
// esnext.disposable library): elsewhere the key would be no symbol at all.
type SymbolNamed<Name extends string> = SymbolConstructor extends { readonly [N in Name]: infer Key extends symbol }
  ? Key : never;
type SymbolMethod<Name extends string, Method> = { [Key in SymbolNamed<Name>]: Method };

/**
 * With `using`: ends the program's standard input, as dispose() does.
 * With `await using`: the same, and then waits for the program to exit (5 seconds at most).
 */
export interface Notification extends SymbolMethod<'dispose', () => void>,
  SymbolMethod<'asyncDispose', () => Promise<void>> {}

/** A shown notification. */
export class Notification extends EventEmitter {
  private constructor();
  /** The server's id for the notification; an update may change it. */
  readonly id: number;
  /** False when shown without buttons (without_actions "show" on a server without actions). */
  readonly buttons: boolean;
  /** 'portal' when shown through the desktop portal, which gives no id (`id` is then 0). */
  readonly via: 'portal' | undefined;
  readonly unavailable: false;
  /** Settles once: the user's click, action or reply, or the notification's closing. */
  readonly outcome: Promise<Outcome>;
  /** Withdraws the notification; resolves with the outcome. */
  close(): Promise<Outcome>;
  /** Changes the shown notification in place; rejects with NotificationError when refused. */
  update<Extra extends object = {}>(changes: UpdateChanges<NotInferred<Extra>>): Promise<UpdatedEvent>;
  /** Ends the program's standard input: the notification is withdrawn. */
  dispose(): void;
  /**
   * Every event line in order, from the first after `shown`, until the
   * program has exited; then throws what the outcome rejected with, if it
   * did. Leaving the loop withdraws nothing.
   */
  [Symbol.asyncIterator](): AsyncIterator<NotificationEvent | OtherEvent>;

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
 * program fails (a bad request, a program that cannot start), and with a
 * TypeError (code ERR_INVALID_ARG_TYPE) for a `signal` that is no AbortSignal.
 */
export function show<Extra extends object = {}>(request: NotificationRequest<NotInferred<Extra>>,
  options?: ShowOptions): Promise<Notification | Unavailable>;
