import { render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { pure } from './pure';

describe('pure views', () => {
  it('draw again only when a prop changes by identity', () => {
    let draws = 0;
    const View = pure(({ label, items }: { label: string; items: string[] }) => {
      draws += 1;
      return (
        <p>
          {label}: {items.length}
        </p>
      );
    });
    const items = ['a'];
    const { rerender, container } = render(<View label="x" items={items} />);
    rerender(<View label="x" items={items} />);
    rerender(<View label="x" items={items} />);
    expect(draws).toBe(1);
    rerender(<View label="y" items={items} />);
    rerender(<View label="y" items={['a', 'b']} />);
    expect(draws).toBe(3);
    expect(container.textContent).toBe('y: 2');
  });
});
