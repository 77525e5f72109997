import { Construction } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { EmptyState } from '../components/ui';

// Stand-in texts for screens that are still being built; they leave with the placeholder.
const SOON = {
  zh: ['该页面正在建设中', '此功能即将上线，敬请期待。'],
  en: ['This screen is on its way', 'It will arrive in an upcoming version.'],
} as const;

/** Stands in for a screen that has not been built yet, inside the frame like the real one. */
export function PlaceholderScreen({ screen, navKey }: { screen: string; navKey: string }) {
  const { t, i18n } = useTranslation();
  const [title, description] = SOON[(i18n.language || '').toLowerCase().startsWith('zh') ? 'zh' : 'en'];
  return (
    <div className="mx-auto max-w-6xl px-6 py-6" data-testid="placeholder" data-screen={screen}>
      <h1 className="text-xl font-semibold tracking-tight">{t(`nav.${navKey}`)}</h1>
      <div className="zrv-card mt-5">
        <EmptyState icon={<Construction size={28} />} title={title} description={description} />
      </div>
    </div>
  );
}
