export * from './backend';
export * from './browser';
export * from './ui-server';
export * from './recording-proxy';
export * from './canned-server';
export * from './fake-relay';
export * from './desktop-screenshot';
