import type { ComponentChildren } from 'preact';
import { NativeBridge } from '../bridge/native-bridge';

/** A link to one of the service's pages, always opened in the system browser. */
export function PageLink({
  url,
  children,
  class: className,
}: {
  url: string;
  children: ComponentChildren;
  class?: string;
}) {
  return (
    <a
      href={url}
      class={className ?? 'underline-offset-2 hover:text-slate-200 hover:underline'}
      onClick={(event) => {
        event.preventDefault();
        void NativeBridge.openExternalUrl(url);
      }}
    >
      {children}
    </a>
  );
}
