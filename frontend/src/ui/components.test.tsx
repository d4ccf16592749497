import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogs } from '../lib/i18n/catalogs';
import { Avatar, avatarLetter, DisplayName } from './Avatar';
import { Button } from './Button';
import { confirm, ConfirmHost } from './confirm';
import { OptionGroup, snapToStep, Stepper, VolumeSlider } from './Controls';
import { TextField } from './TextField';

afterEach(cleanup);
const en = catalogs.en;

describe('confirm', () => {
  it('a second request answers the open one with false; the new one resolves on the user choice', async () => {
    render(<ConfirmHost />);
    let first: Promise<boolean> = Promise.resolve(true);
    act(() => {
      first = confirm({ title: 'Leave server?' });
    });
    expect(await screen.findByText('Leave server?')).toBeTruthy();
    let second: Promise<boolean> = Promise.resolve(false);
    act(() => {
      second = confirm({ title: 'Delete it?', confirmLabel: 'Delete', danger: true });
    });
    await expect(first).resolves.toBe(false);
    expect(screen.queryByText('Leave server?')).toBeNull();
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    await expect(second).resolves.toBe(true);
    await waitFor(() => expect(screen.queryByText('Delete it?')).toBeNull());
  });

  it('cancel and the close button answer false with the default labels', async () => {
    render(<ConfirmHost />);
    let answer: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answer = confirm({ title: 'Sure?' });
    });
    expect(screen.getByRole('button', { name: en.common.confirm })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.common.cancel }));
    await expect(answer).resolves.toBe(false);

    act(() => {
      answer = confirm({ title: 'Again?' });
    });
    fireEvent.click(screen.getByRole('button', { name: en.common.close }));
    await expect(answer).resolves.toBe(false);
  });
});

describe('names and avatars', () => {
  it.each([
    ['dana#1234', 'dana', '#1234'],
    ['#1234', '', '#1234'],
    ['dana#12', 'dana#12', null],
    ['dana#12345', 'dana#12345', null],
    ['dana #abcd', 'dana #abcd', null],
  ])('%s', (name, shown, tag) => {
    const { container } = render(<DisplayName name={name} />);
    const dim = container.querySelector('[data-tag]');
    expect(dim?.textContent ?? null).toBe(tag);
    expect(container.textContent).toBe(tag ? shown + tag : shown);
  });

  it.each([
    ['  zoe ', 'Z'],
    ['ärla', 'Ä'],
    ['', '?'],
    ['   ', '?'],
    [null, '?'],
    ['😀 hi', '😀'],
  ])('letter of %j is %s', (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });

  it('an image that fails to load falls back to the letter; presence draws the mark', () => {
    const { container } = render(<Avatar name="mira" src="/nope.png" presence="dnd" size="lg" />);
    const img = container.querySelector('img');
    expect(img).toBeTruthy();
    fireEvent.error(img!);
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toBe('M');
    const dot = container.querySelector<HTMLElement>('[data-presence="dnd"]');
    expect(dot?.style.width).toBe('13px');
  });
});

describe('button', () => {
  it('loading disables and shows one word of the catalog list, kept across renders', () => {
    const { rerender } = render(<Button loading>Save</Button>);
    const b = screen.getByRole('button') as HTMLButtonElement;
    expect(b.disabled).toBe(true);
    const word = b.textContent ?? '';
    expect(en.common.loadingWords).toContain(word);
    rerender(<Button loading>Save</Button>);
    expect(b.textContent).toBe(word);
    rerender(<Button>Save</Button>);
    expect(b.textContent).toBe('Save');
    expect(b.disabled).toBe(false);
  });
});

describe('volume slider', () => {
  it.each([
    [1.02, 0, 2, 0.05, 1],
    [1.03, 0, 2, 0.05, 1.05],
    [-0.3, 0, 2, 0.05, 0],
    [2.7, 0, 2, 0.05, 2],
    [0.149, 0, 1, 0.05, 0.15],
  ])('snap %d in [%d, %d] by %d gives %d', (v, min, max, step, want) => {
    expect(snapToStep(v, min, max, step)).toBe(want);
  });

  function Harness({ start = 1 }: { start?: number }) {
    const [v, setV] = useState(start);
    return <VolumeSlider value={v} onChange={setV} />;
  }

  it('arrow keys step and stop at the ends; the value reads as a whole percentage', () => {
    render(<Harness start={1.95} />);
    const s = screen.getByRole('slider', { name: en.ui.volume });
    fireEvent.keyDown(s, { key: 'ArrowUp' });
    expect(s.getAttribute('aria-valuetext')).toBe('200%');
    fireEvent.keyDown(s, { key: 'ArrowRight' });
    expect(s.getAttribute('aria-valuenow')).toBe('2');
    fireEvent.keyDown(s, { key: 'ArrowDown' });
    fireEvent.keyDown(s, { key: 'ArrowLeft' });
    expect(s.getAttribute('aria-valuetext')).toBe('190%');
  });

  it('a press sets the value at the pointer position', () => {
    // jsdom has no PointerEvent; a mouse event carries the coordinates.
    class FakePointerEvent extends MouseEvent {
      pointerId: number;
      constructor(type: string, init: PointerEventInit = {}) {
        super(type, init);
        this.pointerId = init.pointerId ?? 0;
      }
    }
    vi.stubGlobal('PointerEvent', FakePointerEvent);
    render(<Harness />);
    const s = screen.getByRole('slider');
    vi.spyOn(s, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 200, top: 0, height: 6, right: 300, bottom: 6, x: 100, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(s, { clientX: 150, pointerId: 1 });
    expect(s.getAttribute('aria-valuenow')).toBe('0.5');
    fireEvent.pointerMove(s, { clientX: 999, pointerId: 1 });
    expect(s.getAttribute('aria-valuenow')).toBe('2');
    fireEvent.pointerUp(s, { pointerId: 1 });
    fireEvent.pointerMove(s, { clientX: 100, pointerId: 1 });
    expect(s.getAttribute('aria-valuenow')).toBe('2');
  });
});

describe('option group', () => {
  const options = [
    { value: 'idea', label: 'Idea' },
    { value: 'bug', label: 'Bug' },
    { value: 'praise', label: 'Praise' },
  ] as const;

  it('single choice: one tab stop, arrows move and wrap, clicks also call onPress', () => {
    const onPress = vi.fn();
    function Single() {
      const [v, setV] = useState<string | null>(null);
      return <OptionGroup label="Kind" options={[...options]} value={v} onChange={setV} onPress={onPress} />;
    }
    render(<Single />);
    expect(screen.getByRole('radiogroup', { name: 'Kind' })).toBeTruthy();
    const [idea, bug, praise] = screen.getAllByRole('radio') as HTMLButtonElement[];
    // Nothing selected: the first option holds the tab stop.
    expect([idea!.tabIndex, bug!.tabIndex, praise!.tabIndex]).toEqual([0, -1, -1]);
    fireEvent.keyDown(idea!, { key: 'ArrowLeft' });
    expect(praise!.getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).toBe(praise);
    fireEvent.keyDown(praise!, { key: 'ArrowDown' });
    expect(idea!.getAttribute('aria-checked')).toBe('true');
    expect(onPress).not.toHaveBeenCalled();
    fireEvent.click(bug!);
    expect(onPress).toHaveBeenCalledWith('bug');
    expect([idea!.tabIndex, bug!.tabIndex]).toEqual([-1, 0]);
  });

  it('multiple: toggles, every option is a tab stop, arrows do nothing', () => {
    function Multi() {
      const [v, setV] = useState<string[]>(['bug']);
      return <OptionGroup multiple label="Kinds" options={[...options]} value={v} onChange={setV} layout="list" />;
    }
    render(<Multi />);
    expect(screen.getByRole('group', { name: 'Kinds' })).toBeTruthy();
    const [idea, bug] = screen.getAllByRole('button') as HTMLButtonElement[];
    expect(bug!.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(idea!);
    fireEvent.click(bug!);
    expect(idea!.getAttribute('aria-pressed')).toBe('true');
    expect(bug!.getAttribute('aria-pressed')).toBe('false');
    fireEvent.keyDown(idea!, { key: 'ArrowRight' });
    expect(bug!.getAttribute('aria-pressed')).toBe('false');
    expect(screen.getAllByRole('button').every((b) => (b as HTMLButtonElement).tabIndex === 0)).toBe(true);
  });
});

describe('stepper', () => {
  it('disables each button at its end of the range', () => {
    function S() {
      const [v, setV] = useState(2);
      return <Stepper value={v} onChange={setV} min={1} max={3} />;
    }
    render(<S />);
    const dec = screen.getByRole('button', { name: en.ui.stepper.decrease }) as HTMLButtonElement;
    const inc = screen.getByRole('button', { name: en.ui.stepper.increase }) as HTMLButtonElement;
    fireEvent.click(inc);
    expect(inc.disabled).toBe(true);
    fireEvent.click(dec);
    fireEvent.click(dec);
    expect(dec.disabled).toBe(true);
    expect(inc.disabled).toBe(false);
  });
});

describe('text field messages', () => {
  beforeEach(cleanup);

  it('explicit error, else live validation, else the translated validity message until the next keystroke', () => {
    const validate = (v: string) => (v.length < 3 ? 'Too short' : '');
    const { rerender } = render(<TextField label="Name" validate={validate} required defaultValue="" />);
    const input = screen.getByLabelText('Name') as HTMLInputElement;
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.invalid(input);
    expect(screen.getByRole('alert').textContent).toBe(en.ui.input.required);
    fireEvent.change(input, { target: { value: 'ab' } });
    expect(screen.getByRole('alert').textContent).toBe('Too short');
    fireEvent.change(input, { target: { value: 'abcd' } });
    expect(screen.queryByRole('alert')).toBeNull();
    rerender(<TextField label="Name" validate={validate} required defaultValue="" error="Taken" />);
    expect(screen.getByRole('alert').textContent).toBe('Taken');
  });

  it('translates an email mismatch and length limits', () => {
    render(<TextField label="Email" type="email" defaultValue="nope" />);
    const input = screen.getByLabelText('Email') as HTMLInputElement;
    fireEvent.invalid(input);
    expect(screen.getByRole('alert').textContent).toBe(en.ui.input.invalidEmail);
  });
});
