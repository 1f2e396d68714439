export { IdleDialog } from './IdleDialog';
export {
  PreferencesDialog,
  preferencesInitials,
  PLACEHOLDER_EMAIL,
  PLACEHOLDER_INITIALS,
  PLACEHOLDER_NAME,
  type PreferencesDialogViewProps,
  type ServerSetting,
} from './PreferencesDialog';
export { createLaunchAtLogin, launchAtLogin, type LaunchAtLogin } from './launch-at-login';
