import { useEffect, useState } from 'preact/hooks';
import type { LiveValue } from '../app/viewModels';

/** The value as it is now; the calling view alone draws again when it moves. */
export function useLive<T>(source: LiveValue<T>): T {
  const [value, setValue] = useState(() => source.get());
  useEffect(() => {
    // Equal values do not redraw (the state setter compares), so every change may notify.
    const read = () => setValue(() => source.get());
    read();
    return source.subscribe(read);
  }, [source]);
  return value;
}
