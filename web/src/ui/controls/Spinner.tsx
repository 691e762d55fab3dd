import './controls.css';
export type SpinnerSize = 'xs' | 'sm' | 'md' | 'lg';
export type SpinnerTone = 'inherit' | 'muted' | 'accent' | 'on-accent';

export function Spinner({ size = 'sm', tone = 'inherit', label }: { size?: SpinnerSize; tone?: SpinnerTone; label?: string }) {
  return (
    <span
      className={`spinner spinner-${size} spinner-${tone}`}
      role={label ? 'status' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

export function Checkmark({ size = 'sm' }: { size?: SpinnerSize }) {
  return (
    <svg className={`checkmark checkmark-${size}`} viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3.5 8.5l3 3 6-7" />
    </svg>
  );
}
