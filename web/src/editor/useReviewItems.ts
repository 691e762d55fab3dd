// The review items of this session, following the notice log.
import { useEffect, useMemo, useState } from 'react';
import { reconcileReport, type ReportItem, reviewItems, type ReviewItem } from '../sync';

export function useReviewItems(): ReviewItem[] {
  const [report, setReport] = useState<ReportItem[]>(() => reconcileReport.items());
  useEffect(() => reconcileReport.subscribe(setReport), []);
  return useMemo(() => reviewItems(report), [report]);
}
