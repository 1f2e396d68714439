// The session controller's work that the first paint does not need: starting a session,
// screenshots, samples of the frontmost application, restarting without idle time, and the
// legal acceptance. It is a chunk of its own, fetched after the first restore or when first
// used. Everything that keeps the record of work safe from the first second (the running
// offline session's saves, stops and their pending copies, staging before a send, the queue)
// stays in the main script; the records made here are staged or queued by the same code.
import { currentLegalVersion } from '../auth/legal';
import {
  newIdempotencyKey,
  type ActivityRecord,
  type DeliveryOutcome,
  type StartOptions,
} from '../api/client';
import type { OpenSession, QueuedActivityBatch, QueuedScreenshot } from '../offline/offline-sync';
import { classifyApp } from './classify';
import type { SessionInternals } from './controller-parts';
import {
  DEFAULT_INTERVAL_MINS,
  OFFLINE_ID_PREFIX,
  asObject,
  errorMessage,
  identifier,
  isTempId,
  nonEmpty,
  recordId,
  sameFields,
} from './controller-values';
import type { Project, Task, UserRecord } from './records';
import type { CaptureOutcome } from './viewModels';

const FIRST_SHOT_DELAY_MS = 1500;

export async function startTracking(w: SessionInternals): Promise<void> {
  const state = w.state();
  const project = state.selectedProject;
  const task = state.selectedTask;
  const mins = project?.screenshotIntervalMins;
  const m = typeof mins === 'number' && Number.isFinite(mins) ? mins : DEFAULT_INTERVAL_MINS;

  w.set({ startError: '' });
  // The core's clock runs first, so no second of work is lost while the backend answers.
  await w.bridge.startTimer(m * 60, 0);

  let id: string;
  try {
    const projectId = recordId(project?.id);
    const taskId = recordId(task?.id);
    const notes = w.state().notes || 'Active Session Deliverable';
    const options: StartOptions = {
      isBillable: w.state().isBillable,
      idempotencyKey: newIdempotencyKey(),
    };
    let reply = asObject(await w.api.startTimer(projectId, taskId, notes, options));
    // A failed start may have lost only its reply, or still be on its way to a slow backend:
    // the same key asks once more and gets that entry back, instead of leaving it running
    // beside an offline session. The core's clock runs meanwhile, so no second is lost.
    if (reply?.offline === true) {
      reply = asObject(await w.api.startTimer(projectId, taskId, notes, options));
    }
    if (reply?.offline === true) {
      id = `${OFFLINE_ID_PREFIX}${w.now()}_${w.random().toString(36).substring(2, 7)}`;
      w.logger.log(`[Offline Mode] Tracking initiated in offline mode with temp ID: ${id}`);
    } else {
      const data = asObject(reply?.data);
      const found = identifier(data?.id) ?? identifier(data?.timeEntryId);
      if (!found) {
        await w.bridge.stopTimer();
        failStart(
          w,
          nonEmpty(reply?.message) ?? nonEmpty(reply?.error) ?? 'Server did not start a time entry.',
        );
        return;
      }
      id = found;
    }
  } catch (error) {
    await w.bridge.stopTimer();
    failStart(w, errorMessage(error) ?? 'Could not start the timer. Check your login and try again.');
    return;
  }

  const now = w.now();
  const restarting = w.state().isTracking;
  // A restarted session keeps its watch: the spell just answered is not offered again
  // before new input.
  if (!restarting) w.idleWatch.reset();
  w.run.elapsedAnchor = now;
  if (isTempId(id)) openOfflineSession(w, id, project, task, now);
  w.set({ timeEntryId: id, elapsedSeconds: 0, isTracking: true });
  // A session restarted in place (idle time discarded) begins its loop afresh as well.
  if (restarting) w.setUpLoop();
  w.run.lastShotAt = now;
  w.run.nextShotDelay = w.drawShotDelay(m);

  // The first screenshot of a session is taken even when the project turns periodic ones off.
  const handle = w.timers.setTimeout(() => {
    w.firstShotTimers.delete(handle);
    void w.captureAndUpload(id, true);
  }, FIRST_SHOT_DELAY_MS);
  w.firstShotTimers.add(handle);
}

/** The start failed: nothing runs (also when it was to replace a running session). */
function failStart(w: SessionInternals, message: string): void {
  w.run.elapsedAnchor = 0;
  w.set({ startError: message, isTracking: false, timeEntryId: null, elapsedSeconds: 0 });
}

/** A session without a server entry is stored from its first second, not only at its stop. */
function openOfflineSession(
  w: SessionInternals,
  tempId: string,
  project: Project | null,
  task: Task | null,
  now: number,
): void {
  const iso = new Date(now).toISOString();
  const open: OpenSession = {
    tempId,
    startTime: iso,
    endTime: iso,
    durationSeconds: 0,
    notes: w.state().notes || 'Work Session Completed',
    isBillable: w.state().isBillable,
    queuedAt: now,
    idempotencyKey: newIdempotencyKey(),
    lastSeenAt: now,
  };
  const projectId = recordId(project?.id);
  const taskId = recordId(task?.id);
  if (projectId !== undefined) open.projectId = projectId;
  if (taskId !== undefined) open.taskId = taskId;
  w.run.openSession = open;
  try {
    w.offline.saveOpenSession?.(open);
  } catch {
    // the session still runs; it is queued at its stop
  }
}

export async function captureAndUpload(
  w: SessionInternals,
  id: string | null,
  forced: boolean,
): Promise<CaptureOutcome> {
  try {
    if (!forced && w.state().selectedProject?.screenshotIntervalMins === 0) return { kind: 'skipped' };
    const generation = w.run.generation;
    // A capture that a stop overtakes belongs to no session any more: it is not kept.
    const overtaken = (): boolean => {
      if (generation === w.run.generation) return false;
      w.logger.log('[Native Tracker] A screenshot finished after its session ended; it is dropped.');
      return true;
    };
    const blur = w.state().isPrivacyMode;
    const shot = await w.bridge.takeScreenshot(blur);
    const image = shot?.base64_image;
    const failure = shot?.failure;
    if (typeof image !== 'string' || image === '') {
      return { kind: 'failed', reason: failure ?? 'The screen could not be captured.' };
    }
    const target = id ?? w.state().timeEntryId;
    if (target && overtaken()) return { kind: 'dropped' };
    w.set({ screenshotUrl: image });
    if (!target) return failure ? { kind: 'failed', reason: failure } : { kind: 'previewed' };
    const [mouse, keys] = await w.bridge.snapshotInterval();
    const current = await w.bridge.getTrackerMetrics();
    if (overtaken()) return { kind: 'dropped' };
    const score = current?.activity_score ?? 0;
    const shotRecord: QueuedScreenshot = {
      timeEntryId: target,
      imageBase64: image,
      activityScore: score,
      mouseEvents: mouse,
      keyboardEvents: keys,
      isBlurred: blur,
      queuedAt: w.now(),
      idempotencyKey: newIdempotencyKey(),
    };
    w.logger.log(`[Native Tracker] Recorded screenshot ${shotRecord.idempotencyKey}`);
    await deliver(
      w,
      'screenshot',
      shotRecord,
      () =>
        w.api.logScreenshot(target, image, score, mouse, keys, blur, {
          idempotencyKey: shotRecord.idempotencyKey,
        }),
      () =>
        w.logger.log(
          `[Native Tracker] Real screenshot logged for ${target}: ${keys} keys · ${mouse} clicks · ${score}% activity`,
        ),
    );
    // The stand-in picture is recorded like the rest (the core could not see the screen),
    // but the user who asked for a snapshot is told that it failed.
    return failure ? { kind: 'failed', reason: failure } : { kind: 'recorded' };
  } catch (error) {
    w.logger.warn('Screenshot capture/upload warning:', error);
    return { kind: 'failed', reason: error instanceof Error ? error.message : String(error) };
  }
}

export async function sampleFrontmostApp(w: SessionInternals): Promise<void> {
  const generation = w.run.generation;
  const sample = await w.bridge.getActiveApp();
  if (generation !== w.run.generation) return; // the session ended meanwhile
  // Most samples find the window of five seconds before: a change of state would redraw the
  // whole window for nothing.
  const shown = w.state().activeWindow;
  const same =
    sample === shown ||
    (typeof sample === 'object' &&
      typeof shown === 'object' &&
      sample !== null &&
      shown !== null &&
      sameFields(sample, shown));
  if (!same) w.set({ activeWindow: sample });
  const id = w.state().timeEntryId;
  const appName = sample?.app_name;
  if (!id || typeof appName !== 'string' || appName === '') return;
  const category = classifyApp(appName);
  if (category === null) return;
  const activities: ActivityRecord[] = [
    {
      appName,
      windowTitle: typeof sample.title === 'string' ? sample.title : '',
      durationSeconds: 5,
      category,
    },
  ];
  const batch: QueuedActivityBatch = {
    timeEntryId: id,
    activities,
    queuedAt: w.now(),
    idempotencyKey: newIdempotencyKey(),
  };
  w.logger.log(`[Native Tracker] Recorded activity sample ${batch.idempotencyKey}`);
  // Not waited for: the batch is in the store already, and a backend that is slow to answer
  // must not hold the loop's next ticks (metrics, samples, screenshots).
  void deliver(w, 'activity', batch, () =>
    w.api.logActivities(id, activities, { idempotencyKey: batch.idempotencyKey }),
  ).catch(() => undefined);
}

/**
 * The idle span leaves the record: the entry ends when the user left, and a new one with the
 * same project, task, notes and billable choice starts now. The core's clock (and with it the
 * tray) restarts with the window's, so all three show the same time.
 */
export async function restartWithoutIdle(w: SessionInternals, since: number): Promise<void> {
  const id = w.state().timeEntryId;
  const sessionStart = w.run.elapsedAnchor;
  if (!id || !sessionStart) return;
  const now = w.now();
  const end = Math.min(now, Math.max(since, sessionStart));
  w.endRecording();
  const worked = Math.max(0, Math.floor((end - sessionStart) / 1000));
  const closed = w.closeSession(id, sessionStart, end, worked);
  // The window shows the new session from this moment; the entry follows once the backend
  // (or the queue) has one.
  w.run.elapsedAnchor = now;
  w.set({ timeEntryId: null, elapsedSeconds: 0, ...closed.patch });
  try {
    await w.bridge.stopTimer();
  } catch {
    // a core that cannot stop its clock is started afresh below all the same
  }
  await startTracking(w);
  w.afterStop(closed.sent);
}

/** Records the acceptance; a failure is left to the consent dialog to show. */
export async function acceptLegalTerms(w: SessionInternals): Promise<void> {
  const reply = asObject(await w.api.acceptTerms(currentLegalVersion)) ?? {};
  const nowIso = new Date(w.now()).toISOString();
  const user: UserRecord = {
    ...(w.state().currentUser ?? {}),
    ...reply,
    termsAcceptedAt: nonEmpty(reply.termsAcceptedAt) ?? nowIso,
    privacyAcceptedAt: nonEmpty(reply.privacyAcceptedAt) ?? nowIso,
    termsVersion: currentLegalVersion,
    needsLegalAcceptance: false,
  };
  const startWaiting = w.state().pendingStartAfterConsent;
  w.saveCurrentUser(user);
  w.set({ consentOpen: false, pendingStartAfterConsent: false });
  const state = w.state();
  if (startWaiting && !state.isTracking && !state.toggleBusy) {
    await w.guarded(() => startTracking(w));
  }
}

/**
 * Sends one record so that it is recorded once whatever happens: under a temporary id it goes
 * straight to the queue (its session has no entry yet); otherwise it is written to the store
 * before the request, and leaves it only once delivered or refused for good.
 */
async function deliver(
  w: SessionInternals,
  kind: 'activity' | 'screenshot',
  record: QueuedActivityBatch | QueuedScreenshot,
  send: () => Promise<unknown>,
  onDelivered?: () => void,
): Promise<void> {
  const requeue = (): void => {
    if (kind === 'activity') w.offline.queueActivity(record as QueuedActivityBatch);
    else w.offline.queueScreenshot(record as QueuedScreenshot);
  };
  // No entry yet, or a token the backend refused: the record waits in the queue.
  if (isTempId(record.timeEntryId) || w.delivery.awaitingSignIn()) {
    requeue();
    return;
  }
  const staged = w.offline.stage?.(kind, record) === true;
  let outcome: DeliveryOutcome;
  let reason: unknown;
  try {
    await send();
    outcome = 'delivered';
    onDelivered?.();
  } catch (error) {
    reason = error;
    outcome = w.delivery.outcomeOf(error);
    if (kind === 'screenshot' && outcome !== 'rejected') {
      w.logger.warn('[Offline Mode] Network drop, buffering screenshot locally:', error);
    }
  }
  if (staged && w.offline.settle) {
    w.offline.settle(kind, record, outcome, reason);
  } else if (outcome === 'rejected') {
    w.logger.warn(`[Offline Sync] The backend refused a ${kind} record; it is not kept:`, reason);
  } else if (outcome !== 'delivered') {
    requeue();
  }
}
