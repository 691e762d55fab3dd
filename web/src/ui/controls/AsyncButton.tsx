// A button whose click runs an asynchronous action: disabled while it runs,
// a spinner after the busy delay, and a check mark while done.
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { useAsyncAction } from './asyncAction';
import { Checkmark, Spinner, type SpinnerTone } from './Spinner';
import './controls.css';

export interface AsyncButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onClick' | 'children'> {
  onClick: () => Promise<unknown>;
  children: ReactNode;
  primary?: boolean;
  tone?: SpinnerTone;
  replaceLabel?: boolean;
  confirm?: boolean;
  onError?: (err: unknown) => void;
}

export function AsyncButton({
  onClick, children, primary, tone, replaceLabel, confirm, onError, className, disabled, type, ...rest
}: AsyncButtonProps) {
  const act = useAsyncAction(
    async () => {
      try {
        return await onClick();
      } catch (err) {
        onError?.(err);
        throw err;
      }
    },
    { confirm, swallow: true },
  );
  const spinnerTone = tone ?? (primary ? 'on-accent' : 'inherit');
  const classes = [
    className ?? (primary ? 'btn btn--primary' : 'btn'),
    'async-btn',
    act.showPending && 'is-busy',
    act.done && 'is-done',
  ].filter(Boolean).join(' ');
  const indicator = act.showPending ? <Spinner tone={spinnerTone} /> : act.done ? <Checkmark /> : null;
  return (
    <button
      {...rest}
      type={type ?? 'button'}
      className={classes}
      disabled={disabled || act.pending}
      aria-busy={act.showPending || undefined}
      onClick={() => void act.run()}
    >
      {replaceLabel && indicator ? indicator : (
        <>
          {indicator}
          <span className="async-btn-label">{children}</span>
        </>
      )}
    </button>
  );
}
