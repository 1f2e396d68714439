import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { PreviewMaker } from './fitted-image';

let fits: boolean | undefined;
/** Whether this engine draws on a 2D canvas (a test's stand-in document does not). */
const canFit = (): boolean => (fits ??= document.createElement('canvas').getContext('2d') !== null);

/**
 * What the preview box shows for `url`: the previous copy (or null) while its copy is being
 * cut (a moment), then a copy the size of the box (see fitted-image). Without the means to cut
 * one, `url` itself. The cutting is fetched with the first capture: most of a day's windows
 * show none.
 */
export function useFittedImage(
  url: string | null,
  box: RefObject<HTMLElement | null>,
  maker?: PreviewMaker,
): string | null {
  const [shown, setShown] = useState<string | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!url || !el || !canFit()) return;
    let live = true;
    let stop: (() => void) | undefined;
    import('./fitted-image').then(
      (m) => {
        if (live) stop = m.keepFitted(url, el, (copy) => live && setShown(copy), maker);
      },
      // As with the lazy views: without its code the box stays empty, and the next capture tries again.
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [url, box, maker]);

  if (!url) return null;
  if (!canFit()) return url;
  // Until the copy is there, the last one stays (nothing for the first): drawing `url`
  // meanwhile would decode it at full size.
  return shown;
}
