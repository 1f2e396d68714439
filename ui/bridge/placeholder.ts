// The stand-in screenshot for a page without the core (a plain browser, or a core that cannot
// capture). Kept apart from the bridge so the first page does not carry it.
import { canvasFilterWorks, gaussianBlur } from './blur';
import { PLACEHOLDER_HEIGHT, PLACEHOLDER_WIDTH } from './native-bridge';

const CODE_LINES = [
  'function processPaymentIntent(req: Request) {',
  '   const { amount, customerId } = req.body;',
  '   return stripe.paymentIntents.create({ ... });',
  '}',
];

const BLUR_SIGMA = 12;

/**
 * Draws the stand-in screenshot used whenever the core cannot capture the screen. The blur is
 * the canvas's own blur(12px) filter where it works, else the same Gaussian done in script.
 */
export function drawPlaceholderScreenshot(
  canvas: HTMLCanvasElement,
  shouldBlur: boolean,
  useCanvasFilter: boolean = canvasFilterWorks(() => document.createElement('canvas')),
): string {
  canvas.width = PLACEHOLDER_WIDTH;
  canvas.height = PLACEHOLDER_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.fillStyle = '#0f172a';
    ctx.fillRect(0, 0, PLACEHOLDER_WIDTH, PLACEHOLDER_HEIGHT);
    ctx.font = 'bold 20px sans-serif';
    ctx.fillStyle = '#38bdf8';
    ctx.fillText('VS Code \u2014 Pendula Engine', 40, 60);
    ctx.font = '14px monospace';
    ctx.fillStyle = '#94a3b8';
    CODE_LINES.forEach((line, index) => ctx.fillText(line, 40, 110 + index * 30));
    if (shouldBlur && useCanvasFilter) {
      ctx.filter = `blur(${BLUR_SIGMA}px)`;
      ctx.drawImage(canvas, 0, 0);
      ctx.filter = 'none';
    } else if (shouldBlur) {
      const pixels = ctx.getImageData(0, 0, PLACEHOLDER_WIDTH, PLACEHOLDER_HEIGHT);
      gaussianBlur(pixels, BLUR_SIGMA);
      ctx.putImageData(pixels, 0, 0);
    }
  }
  return canvas.toDataURL('image/jpeg', 0.8);
}
