import { afterEach, describe, expect, it } from 'vitest';
import { openImageLightbox } from './lightbox';

const boxes = () => document.querySelectorAll('.image-lightbox');
const scale = () => Number(/scale\(([^)]+)\)/.exec((document.querySelector('.image-lightbox img') as HTMLElement).style.transform)![1]);
const pointer = (type: string, x: number, y = 0, target: EventTarget = document.querySelector('.image-lightbox')!) =>
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0 }));

afterEach(() => document.querySelectorAll('.image-lightbox').forEach((b) => b.remove()));

describe('lightbox', () => {
  it('keeps one open, named by its alt text, and closes on Escape', () => {
    openImageLightbox('a.png', 'First');
    openImageLightbox('b.png');
    expect(boxes().length).toBe(1);
    expect(boxes()[0].getAttribute('aria-label')).toBe('Image');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(boxes().length).toBe(0);
  });
  it('zooms by keys and wheel within 0.1 to 10', () => {
    openImageLightbox('a.png', 'A');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '=', ctrlKey: true }));
    expect(scale()).toBeCloseTo(1.25);
    const box = boxes()[0];
    box.dispatchEvent(new WheelEvent('wheel', { deltaY: -100000, bubbles: true, cancelable: true }));
    expect(scale()).toBe(10);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: '0', metaKey: true }));
    expect(scale()).toBe(1);
    box.dispatchEvent(new WheelEvent('wheel', { deltaY: 100000, bubbles: true, cancelable: true }));
    expect(scale()).toBe(0.1);
  });
  it('a drag pans without closing; a plain backdrop click closes', () => {
    openImageLightbox('a.png', 'A');
    const box = boxes()[0] as HTMLElement;
    box.dispatchEvent(new MouseEvent('pointerdown', { clientX: 0, button: 0 }));
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 40 }));
    window.dispatchEvent(new MouseEvent('pointerup', { clientX: 40 }));
    pointer('click', 40);
    expect(boxes().length).toBe(1);
    expect((box.querySelector('img') as HTMLElement).style.transform).toContain('translate(40px, 0px)');
    box.dispatchEvent(new MouseEvent('pointerdown', { clientX: 5, button: 0 }));
    window.dispatchEvent(new MouseEvent('pointerup', { clientX: 5 }));
    pointer('click', 5);
    expect(boxes().length).toBe(0);
  });
});
