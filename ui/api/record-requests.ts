// The requests that record work, in a chunk of their own: only code that is itself fetched
// later makes them (a session's start, its screenshots and activity batches, the flush's manual
// time). Records whose send fails stay queued, also when this chunk could not be fetched: the
// failure is not an answer from the backend.
import {
  ApiError,
  asReply,
  deliveredReply,
  errorText,
  readJson,
  readJsonLeniently,
  type ActivityRecord,
  type ApiReply,
  type Exchange,
  type ManualTimeEntry,
  type OfflineResult,
  type RecordId,
  type RequestPort,
  type SendOptions,
  type StartOptions,
} from './client';

export async function startTimer(
  port: RequestPort,
  projectId: RecordId | undefined | null,
  taskId: RecordId | undefined | null,
  notes: string,
  options: StartOptions,
): Promise<ApiReply | OfflineResult> {
  let response: Exchange;
  try {
    response = await port.send(
      'POST',
      '/time/start',
      { projectId, taskId, notes, isBillable: options.isBillable },
      options,
    );
  } catch {
    return { success: false, offline: true };
  }
  const reply = readJsonLeniently(response);
  if (!response.ok || reply.success === false) {
    throw new ApiError(
      errorText(reply, `Failed to start timer (${response.status})`),
      response.status,
      false,
    );
  }
  return reply;
}

export async function logScreenshot(
  port: RequestPort,
  shot: {
    timeEntryId: string;
    storagePath: string;
    activityScore: number;
    mouseEvents: number;
    keyboardEvents: number;
    isBlurred: boolean;
  },
  options: SendOptions,
): Promise<ApiReply> {
  try {
    const response = await port.send('POST', '/screenshots', shot, {
      ...options,
      deadlineMs: port.screenshotDeadlineMs,
    });
    return deliveredReply(response);
  } catch (error) {
    if (!(error instanceof ApiError) || error.offline) {
      port.logger.warn('[Offline Mode] Screenshot saved locally:', error);
    }
    throw error;
  }
}

export async function logActivities(
  port: RequestPort,
  timeEntryId: string,
  activities: ActivityRecord[],
  options: SendOptions,
): Promise<ApiReply> {
  try {
    const response = await port.send('POST', '/activities', { timeEntryId, activities }, options);
    return deliveredReply(response);
  } catch (error) {
    if (!(error instanceof ApiError) || error.offline) {
      port.logger.warn('[Offline Mode] Activities logged locally:', error);
    }
    throw error;
  }
}

export async function logManualTime(
  port: RequestPort,
  entry: ManualTimeEntry,
  options: SendOptions,
): Promise<ApiReply> {
  const response = await port.send(
    'POST',
    '/time/manual',
    {
      projectId: entry.projectId,
      taskId: entry.taskId,
      startTime: entry.startTime,
      endTime: entry.endTime,
      notes: entry.notes,
      isBillable: entry.isBillable,
    },
    options,
  );
  const reply = asReply(readJson(response));
  if (!response.ok || reply.success !== true) {
    throw new ApiError(errorText(reply, 'Failed to submit manual/offline time entry'), response.status);
  }
  return reply;
}
