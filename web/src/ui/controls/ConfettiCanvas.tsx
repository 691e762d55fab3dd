import { useEffect, useRef } from 'react';
import { runConfetti } from './confetti';

/** Paper pieces falling once over the canvas, unless the user prefers less motion. */
export function ConfettiCanvas(props: { className: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = ref.current;
    if (!c || !c.getContext?.('2d') || window.matchMedia?.('(prefers-reduced-motion: reduce)').matches) return;
    return runConfetti(c);
  }, []);
  return <canvas ref={ref} className={props.className} aria-hidden="true" />;
}
