import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';

/**
 * The web view keeps an image decoded at its own size for as long as it is shown: a screen
 * capture in the preview box held 8 MB (1920 × 1080 × 4) of the web process for a box of
 * 340 × 191 pixels. The box shows a copy cut to its own size instead; the capture itself is
 * untouched (it is what is uploaded).
 */

/** The part of a `source` picture that fills a `width` × `height` box when cropped to fill it. */
export function coverCrop(
  source: { width: number; height: number },
  width: number,
  height: number,
): { x: number; y: number; width: number; height: number } {
  const scale = Math.max(width / source.width, height / source.height);
  const w = Math.min(source.width, width / scale);
  const h = Math.min(source.height, height / scale);
  return { x: (source.width - w) / 2, y: (source.height - h) / 2, width: w, height: h };
}

/**
 * A JPEG data URL of `url` cut to fill a box of `width` × `height` device pixels, or `url`
 * itself when it is no larger than the box or the engine cannot decode it here.
 */
export async function fitImage(url: string, width: number, height: number): Promise<string> {
  if (width < 1 || height < 1) return url;
  // An image element, not createImageBitmap: WebKitGTK keeps a bitmap's full-size pixels after
  // it is closed, while an element's go with its source.
  const picture = new Image();
  picture.src = url;
  try {
    await picture.decode();
  } catch {
    return url;
  }
  try {
    const size = { width: picture.naturalWidth, height: picture.naturalHeight };
    if (size.width <= width && size.height <= height) return url;
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(width);
    canvas.height = Math.round(height);
    const pen = canvas.getContext('2d');
    if (!pen) return url;
    pen.imageSmoothingQuality = 'high';
    const part = coverCrop(size, canvas.width, canvas.height);
    pen.drawImage(picture, part.x, part.y, part.width, part.height, 0, 0, canvas.width, canvas.height);
    const fitted = canvas.toDataURL('image/jpeg', 0.9);
    // The canvas's own pixels go with it; anything but a JPEG means it could not be encoded.
    canvas.width = canvas.height = 0;
    return fitted.startsWith('data:image/jpeg') ? fitted : url;
  } finally {
    picture.removeAttribute('src');
  }
}

let fits: boolean | undefined;
/** Whether this engine decodes pictures on request and draws them on a 2D canvas. */
function canFit(): boolean {
  fits ??=
    typeof document !== 'undefined' &&
    typeof HTMLImageElement.prototype.decode === 'function' &&
    document.createElement('canvas').getContext('2d') !== null;
  return fits;
}

/**
 * What the preview box shows for `url`: null while its copy is being cut (a moment), then the
 * copy, drawn again if the box grows past it. Without the means to cut one, `url` itself.
 */
export function useFittedImage(url: string | null, box: RefObject<HTMLElement | null>): string | null {
  const [fitted, setFitted] = useState<{ from: string; shown: string; width: number } | null>(null);
  const [boxWidth, setBoxWidth] = useState(0);

  useEffect(() => {
    const el = box.current;
    if (!url || !el || !canFit() || typeof ResizeObserver !== 'function') return;
    const watch = new ResizeObserver(() => setBoxWidth(el.clientWidth));
    watch.observe(el);
    setBoxWidth(el.clientWidth);
    return () => watch.disconnect();
  }, [url, box]);

  const scale = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const wanted = Math.ceil(boxWidth * scale);
  const current = fitted && fitted.from === url ? fitted : null;
  const stale = !current || wanted > current.width;

  useEffect(() => {
    if (!url || !canFit() || wanted < 1 || !stale) return;
    let live = true;
    void fitImage(url, wanted, Math.ceil((wanted * 9) / 16)).then((shown) => {
      if (live) setFitted({ from: url, shown, width: wanted });
    });
    return () => {
      live = false;
    };
  }, [url, wanted, stale]);

  if (!url) return null;
  if (!canFit()) return url;
  // Nothing until the copy is there: drawing `url` meanwhile would decode it at full size.
  return current ? current.shown : null;
}
