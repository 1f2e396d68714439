import { Component, h, type ComponentType } from 'preact';
import { sameFields } from './controller-values';

/**
 * A view that draws again only when one of its props changed (by identity). The window's
 * state changes every second while a session runs; without this every view would be
 * compared again each time, although only the clock moved.
 */
export function pure<P extends object>(Inner: ComponentType<P>): ComponentType<P> {
  class Pure extends Component<P> {
    override shouldComponentUpdate(next: P): boolean {
      return !sameFields(this.props, next);
    }
    override render(props: P) {
      return h(Inner as ComponentType<object>, props);
    }
  }
  (Pure as { displayName?: string }).displayName = `pure(${Inner.displayName ?? Inner.name})`;
  return Pure as unknown as ComponentType<P>;
}
