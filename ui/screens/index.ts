export { HeaderBar, ConnectivityBadge, type HeaderBarViewProps, type QueueSource } from './HeaderBar';
export { TimerCard } from './TimerCard';
export { ProjectTaskPicker } from './ProjectTaskPicker';
export { TodaySummary } from './TodaySummary';
export { ActivityPanel } from './ActivityPanel';
export { userInitials, formatElapsed, trackedTotal, entryHours, platformName } from './format';
