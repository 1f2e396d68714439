import { useEffect, useState } from 'preact/hooks';
import type { LiveValue } from '../app/viewModels';

/**
 * The value as it is now (or what `select` makes of it); the calling view alone draws again,
 * and only when that changes.
 */
export function useLive<T, S = T>(source: LiveValue<T>, select?: (value: T) => S): S {
  const pick = (): S => (select ? select(source.get()) : (source.get() as unknown as S));
  const [value, setValue] = useState(pick);
  useEffect(() => {
    // Equal values do not redraw (the state setter compares), so every change may notify.
    const read = () => setValue(() => pick());
    read();
    return source.subscribe(read);
  }, [source, select]);
  return value;
}
