// Sending the records of work so that each is recorded once: written to the store before its
// request when the queue can, settled by what the backend answered, queued when it did not.
import { newIdempotencyKey, outcomeOfFailure, type DeliveryOutcome } from '../api/client';
import type { PendingStop, QueuedActivityBatch, QueuedScreenshot } from '../offline/offline-sync';
import type { ControllerApi, ControllerOfflineSync } from './controller-parts';
import { asObject, isTempId } from './controller-values';

export interface DeliveryParts {
  api: ControllerApi;
  offline: ControllerOfflineSync;
  logger: Pick<Console, 'log' | 'warn'>;
  now: () => number;
  /** The backend refused the sign-in and the queue cannot hold sends for it. */
  onAuthRefused: () => void;
}

export class RecordDelivery {
  constructor(private readonly parts: DeliveryParts) {}

  /** The backend refused our sign-in: records wait in the queue until the user signs in. */
  awaitingSignIn(): boolean {
    try {
      return this.parts.offline.isAwaitingSignIn?.() === true;
    } catch {
      return false;
    }
  }

  /** Files a send's failure: 401 asks for sign-in, a refused record is dropped, else kept. */
  outcomeOf(error: unknown): DeliveryOutcome {
    const outcome = outcomeOfFailure(error);
    if (outcome === 'auth') {
      if (this.parts.offline.noteAuthExpired) this.parts.offline.noteAuthExpired();
      else this.parts.onAuthRefused();
    }
    return outcome;
  }

  /**
   * Sends one record so that it is recorded once whatever happens: under a temporary id it goes
   * straight to the queue (its session has no entry yet); otherwise it is written to the store
   * before the request, and leaves it only once delivered or refused for good.
   */
  async deliver(
    kind: 'activity' | 'screenshot',
    record: QueuedActivityBatch | QueuedScreenshot,
    send: () => Promise<unknown>,
    onDelivered?: () => void,
  ): Promise<void> {
    const requeue = (): void => {
      if (kind === 'activity') this.parts.offline.queueActivity(record as QueuedActivityBatch);
      else this.parts.offline.queueScreenshot(record as QueuedScreenshot);
    };
    // No entry yet, or a token the backend refused: the record waits in the queue.
    if (isTempId(record.timeEntryId) || this.awaitingSignIn()) {
      requeue();
      return;
    }
    const staged = this.parts.offline.stage?.(kind, record) === true;
    let outcome: DeliveryOutcome;
    let reason: unknown;
    try {
      await send();
      outcome = 'delivered';
      onDelivered?.();
    } catch (error) {
      reason = error;
      outcome = this.outcomeOf(error);
      if (kind === 'screenshot' && outcome !== 'rejected') {
        this.parts.logger.warn('[Offline Mode] Network drop, buffering screenshot locally:', error);
      }
    }
    if (staged && this.parts.offline.settle) {
      this.parts.offline.settle(kind, record, outcome, reason);
    } else if (outcome === 'rejected') {
      this.parts.logger.warn(`[Offline Sync] The backend refused a ${kind} record; it is not kept:`, reason);
    } else if (outcome !== 'delivered') {
      requeue();
    }
  }

  /**
   * Tells the backend that the entry stopped, at the moment the user stopped it. A stop that
   * does not arrive is kept and sent again; until it arrives the entry is never resumed.
   */
  async sendStop(id: string, notes: string, endTime: string, isBillable: boolean): Promise<void> {
    const stop: PendingStop = {
      timeEntryId: id,
      notes,
      endTime,
      isBillable,
      queuedAt: this.parts.now(),
      idempotencyKey: newIdempotencyKey(),
    };
    if (this.awaitingSignIn() && this.parts.offline.queueStop) {
      this.parts.offline.queueStop(stop);
      return;
    }
    const staged = this.parts.offline.stage?.('stop', stop) === true;
    let outcome: DeliveryOutcome;
    let reason: unknown;
    try {
      const reply = asObject(
        await this.parts.api.stopTimer(notes, id, {
          endTime,
          isBillable,
          idempotencyKey: stop.idempotencyKey,
        }),
      );
      outcome = reply?.offline === true ? 'retry' : 'delivered';
    } catch (error) {
      reason = error;
      outcome = this.outcomeOf(error);
    }
    if (staged && this.parts.offline.settle) this.parts.offline.settle('stop', stop, outcome, reason);
    else if (outcome === 'retry' || outcome === 'auth') this.parts.offline.queueStop?.(stop);
  }
}
