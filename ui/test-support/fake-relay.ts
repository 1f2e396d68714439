// A stand-in for the shell's relay script, installed into a Chromium page before its own
// scripts run: it marks <html data-pendula-shell> and answers invokes from a table of canned
// replies, so the page-side clients can be driven over the real message protocol without GTK.
import type { Page } from 'playwright-core';

export interface FakeRelayAnswer {
  ok: boolean;
  /** JSON text of the success value */
  json?: string;
  error?: string;
}

// Plain JavaScript text: the test runner's transforms never touch what runs in the page.
const RELAY_SOURCE = `
(function (table) {
  // At document start the <html> element may not exist yet: mark it as soon as it does.
  function mark() {
    if (!document.documentElement) return false;
    document.documentElement.setAttribute('data-pendula-shell', '');
    return true;
  }
  if (!mark()) {
    var watcher = new MutationObserver(function () {
      if (mark()) watcher.disconnect();
    });
    watcher.observe(document, { childList: true });
  }
  var relay = {
    calls: [],
    answers: table,
    emit: function (event, payload) {
      window.postMessage({ pendula: 'event', event: event, json: JSON.stringify(payload) }, '*');
    }
  };
  window.__relay = relay;
  window.addEventListener('message', function (message) {
    var data = message.data;
    if (message.source !== window || !data || data.pendula !== 'invoke') return;
    relay.calls.push({ cmd: data.cmd, args: data.args });
    var answer = relay.answers[data.cmd] || { ok: false, error: 'unknown command ' + data.cmd };
    var reply = { pendula: 'reply', id: data.id, ok: answer.ok };
    if (answer.json !== undefined) reply.json = answer.json;
    if (answer.error !== undefined) reply.error = answer.error;
    window.postMessage(reply, '*');
  });
})`;

/**
 * Installs the relay; answers maps a command to its reply. Unknown commands get an error reply.
 * The page sees window.__relay = { calls, answers, emit(event, payload) }.
 */
export async function installFakeRelay(page: Page, answers: Record<string, FakeRelayAnswer>): Promise<void> {
  await page.addInitScript({ content: `${RELAY_SOURCE}(${JSON.stringify(answers)});` });
}
