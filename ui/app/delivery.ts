// Sending the records of work so that each is recorded once: written to the store before its
// request when the queue can, settled by what the backend answered, queued when it did not.
// Stops are sent from here; samples and screenshots by `deliver` beside the code that makes them.
import { newIdempotencyKey, outcomeOfFailure, type DeliveryOutcome } from '../api/client';
import type { PendingStop } from '../offline/offline-sync';
import type { ControllerApi, ControllerOfflineSync } from './controller-parts';
import { asObject } from './controller-values';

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
