// The peer in the resource budget: the same built UI in Debian's Chromium as an --app window,
// signed in against the reference backend with a session running. Serves the built UI itself,
// prints `ready` once the session runs, and then stays idle until its standard
// input closes (the harness measures in between).
//
//   node chromium_app.mjs <ui-dist> <api base> <email> <password> <profile dir>
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const [uiDist, apiBase, email, password, profile] = process.argv.slice(2);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png' };

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  const file = join(uiDist, path === '/' ? 'index.html' : path);
  if (!file.startsWith(uiDist)) return res.writeHead(403).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.PENDULA_CHROMIUM ?? '/usr/bin/chromium',
  headless: false,
  viewport: null,
  args: [`--app=${url}`, '--window-size=380,620', '--no-first-run', '--no-default-browser-check'],
  timeout: 60_000,
});
const page = context.pages()[0] ?? (await context.waitForEvent('page'));
page.setDefaultTimeout(60_000);
await page.waitForLoadState('load');
await page.evaluate((base) => localStorage.setItem('api_server_url', base), apiBase);
await page.reload();
await page.fill('input[type=email]', email);
await page.fill('input[type=password]', password);
await page.click('form button[type=submit]');
await page.waitForSelector('input[type=password]', { state: 'detached' });
await page.getByRole('button', { name: /^(Start tracking|Start)$/ }).first().click();
await page.getByRole('button', { name: /^(Stop tracking|Stop)$/ }).first().waitFor();
// The harness finds the browser's processes by the profile folder on their command line.
process.stdout.write('ready\n');
process.stdin.resume();
await new Promise((r) => process.stdin.on('end', r));
await context.close();
server.close();
