import { Construction } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { EmptyState } from '../components/ui';

/** Stands in for a screen that has not been built yet. */
export function PlaceholderScreen({ navKey }: { navKey: string }) {
  const { t } = useTranslation();
  return (
    <div className="p-6">
      <h1 className="mb-4 text-xl font-semibold">{t(`nav.${navKey}`)}</h1>
      <EmptyState icon={<Construction size={28} />} title={t('status.coming_soon')} description={t('status.coming_soon_desc')} />
    </div>
  );
}
