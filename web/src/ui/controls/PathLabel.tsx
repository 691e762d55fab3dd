import { middleEllipsis } from '../format';

// A long path shortened in the middle, with the whole path as its tooltip.
export function PathLabel({ path, chars = 52, className }: { path: string; chars?: number; className?: string }) {
  return (
    <span className={className ? `health-path ${className}` : 'health-path'} title={path}>
      {middleEllipsis(path, chars)}
    </span>
  );
}
