// Makes a "typical" desktop screenshot for storage and upload tests: Chromium renders a busy
// 1920 x 1080 desktop (code editor, file tree, a browser window with text and a photo-like
// gradient) and encodes it as JPEG at quality 75, like the core's capture pipeline.
import type { Browser } from 'playwright-core';

function desktopHtml(): string {
  const keywords = ['const', 'function', 'return', 'await', 'import', 'export', 'if', 'else', 'for'];
  const lines: string[] = [];
  for (let i = 0; i < 70; i++) {
    const kw = keywords[i % keywords.length];
    const indent = '&nbsp;'.repeat((i % 5) * 2);
    lines.push(
      `<div><span style="color:#64748b">${String(i + 1).padStart(3, ' ')}</span> ${indent}` +
        `<span style="color:#c084fc">${kw}</span> <span style="color:#38bdf8">value${i}</span> = ` +
        `<span style="color:#fbbf24">"${'item-'.repeat((i % 4) + 1)}${i * 37}"</span>; ` +
        `<span style="color:#4ade80">// keeps ${i % 3 === 0 ? 'the cache warm' : 'order stable'} for request #${i * 13}</span></div>`,
    );
  }
  const files = Array.from(
    { length: 40 },
    (_, i) => `<div style="padding:2px 8px">📄 module_${i}.ts</div>`,
  ).join('');
  const paragraphs = Array.from(
    { length: 14 },
    (_, i) =>
      `<p>Quarterly report section ${i + 1}: revenue grew ${(i * 3.7).toFixed(1)}% while support tickets fell; ` +
      `the team shipped ${i + 4} features, closed ${i * 11 + 3} issues and onboarded ${i + 2} customers in ${['Berlin', 'Lagos', 'Osaka', 'Lima'][i % 4]}.</p>`,
  ).join('');
  return `<!doctype html><html><body style="margin:0;width:1920px;height:1080px;overflow:hidden;font:14px sans-serif;
background:linear-gradient(135deg,#1e3a8a,#9333ea 50%,#f97316)">
<div style="position:absolute;left:0;top:0;right:0;height:28px;background:#111827;color:#e5e7eb;padding:4px 12px">Activities &nbsp; Code &nbsp;&nbsp;&nbsp; Tue 10:42</div>
<div style="position:absolute;left:20px;top:48px;width:1100px;height:1000px;background:#0f172a;color:#e2e8f0;display:flex;font:13px monospace">
<div style="width:220px;background:#1e293b;color:#cbd5e1">${files}</div><div style="padding:8px;white-space:pre">${lines.join('')}</div></div>
<div style="position:absolute;left:1150px;top:80px;width:740px;height:960px;background:#fff;color:#111;padding:16px;overflow:hidden">
<h1 style="margin:0 0 8px">Pendula Weekly</h1>
<div style="height:260px;background:radial-gradient(circle at 30% 40%,#fde68a,#f97316 40%,#7c2d12 80%);margin-bottom:12px"></div>${paragraphs}</div>
</body></html>`;
}

/** A data URL ("data:image/jpeg;base64,...") of a busy 1920 x 1080 desktop at JPEG quality 75. */
export async function typicalDesktopScreenshot(browser: Browser): Promise<string> {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  try {
    const page = await context.newPage();
    await page.setContent(desktopHtml());
    const jpeg = await page.screenshot({ type: 'jpeg', quality: 75 });
    return 'data:image/jpeg;base64,' + jpeg.toString('base64');
  } finally {
    await context.close();
  }
}
